// A growable in-memory byte stream with a read/write position: the container of clip
// audio and the source and target of the WAV conversions; and a whole file read into one.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace quorel {

class TMemoryStream {
public:
    TMemoryStream() = default;
    explicit TMemoryStream(std::vector<uint8_t> Bytes) : FBytes(std::move(Bytes)) {}
    TMemoryStream(const uint8_t* Bytes, size_t Count) : FBytes(Bytes, Bytes + Count) {}

    size_t Size() const { return FBytes.size(); }
    size_t Position() const { return FPosition; }
    // A position past the end is allowed; reads there give nothing, writes grow the stream.
    void Seek(size_t Value) { FPosition = Value; }
    size_t Remaining() const { return FPosition < FBytes.size() ? FBytes.size() - FPosition : 0; }

    size_t Read(void* Buffer, size_t Count)
    {
        const size_t n = std::min(Count, Remaining());
        if (n > 0)
            std::memcpy(Buffer, FBytes.data() + FPosition, n);
        FPosition += n;
        return n;
    }

    void Write(const void* Buffer, size_t Count)
    {
        if (Count == 0)
            return;
        if (FPosition + Count > FBytes.size())
            FBytes.resize(FPosition + Count);
        std::memcpy(FBytes.data() + FPosition, Buffer, Count);
        FPosition += Count;
    }

    // Appends at the end and leaves the position after the appended bytes.
    void Append(const void* Buffer, size_t Count)
    {
        FPosition = FBytes.size();
        Write(Buffer, Count);
    }

    void Clear()
    {
        FBytes.clear();
        FPosition = 0;
    }

    const std::vector<uint8_t>& Bytes() const { return FBytes; }
    const uint8_t* Data() const { return FBytes.data(); }

private:
    std::vector<uint8_t> FBytes;
    size_t FPosition = 0;
};

// The whole content of file Name, positioned at 0. Throws quorel::Error ("Cannot open
// file ...", "Cannot read file ...") naming the file and the system's reason.
TMemoryStream ReadFileStream(const std::string& Name);

}  // namespace quorel
