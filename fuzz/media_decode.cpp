// Arbitrary bytes into the receive side of the media path: the jitter buffer and every
// codec's Decode. The first byte picks the target. Beyond the sanitizers' checks, a
// decoded frame must fit the documented room and the jitter buffer must hand out only
// frames that were put in, never more than it holds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "media/codecgsm.h"
#include "media/codecpcm.h"
#include "media/codecspeex.h"
#include "media/jitterbuffer.h"

namespace {

using namespace quorel;

void Check(bool Condition)
{
    if (!Condition)
        std::abort();
}

// Reads the input front to back; zeros once it runs out.
class TReader {
public:
    TReader(const uint8_t* Data, size_t Size) : FData(Data), FSize(Size) {}
    bool AtEnd() const { return FAt >= FSize; }
    uint8_t Byte() { return FAt < FSize ? FData[FAt++] : 0; }
    uint16_t Word() { return static_cast<uint16_t>(Byte() << 8 | Byte()); }
    size_t Remaining() const { return FSize - FAt; }
    const uint8_t* Take(size_t Count)
    {
        const uint8_t* at = FData + FAt;
        FAt += Count;
        return at;
    }

private:
    const uint8_t* FData;
    size_t FSize;
    size_t FAt = 0;
};

// Put and take operations; every frame put is tagged with its sequence number so that
// what comes out can be checked against what went in.
void FuzzJitterBuffer(TReader& In)
{
    TJitterBuffer buffer;
    std::vector<uint8_t> frame(TJitterBuffer::kSlotBytes + 64);
    std::vector<uint8_t> out(TJitterBuffer::kSlotBytes);
    int64_t offered = 0;  // frames of a storable size put so far
    while (!In.AtEnd()) {
        const uint8_t op = In.Byte();
        if (op & 1) {
            const int32_t seq = In.Word();
            const int32_t size = (op >> 1) * 9 % (TJitterBuffer::kSlotBytes + 40);
            std::memset(frame.data(), seq & 0xFF, frame.size());
            buffer.PutBuffer(frame.data(), size, seq);
            offered += size <= TJitterBuffer::kSlotBytes;
            continue;
        }
        int32_t size = -1;
        if (buffer.GetBuffer(out.data(), size)) {
            Check(size >= 0 && size <= TJitterBuffer::kSlotBytes);
            // One frame, whole: every byte of a put frame is the same.
            for (int32_t i = 1; i < size; ++i)
                Check(out[i] == out[0]);
            // Never more frames out than went in.
            Check(--offered >= 0);
        }
    }
}

IAudioCodecPtr MakeCodec(uint8_t Which)
{
    switch (Which % 4) {
    case 0: return std::make_shared<TCodecPCMU>();
    case 1: return std::make_shared<TCodecPCMA>();
    case 2: return std::make_shared<TCodecGSM>();
    default: {
        static const TSpeexLibraryPtr speex = TSpeexLibrary::Load("libspeex.so.1");
        if (!speex)
            return std::make_shared<TCodecGSM>();
        return std::make_shared<TCodecSpeex>(speex);
    }
    }
}

// A run of payloads into one codec instance, so decoder state carries over; each payload
// is preceded by its length (a length past the input's end means the rest).
void FuzzDecode(uint8_t Which, TReader& In)
{
    IAudioCodecPtr codec = MakeCodec(Which);
    while (!In.AtEnd()) {
        const size_t size = std::min<size_t>(In.Word(), In.Remaining());
        // A heap copy of exactly the payload, so reading past it is caught.
        const uint8_t* at = In.Take(size);
        std::vector<uint8_t> payload(at, at + size);
        std::unique_ptr<int16_t[]> pcm(new int16_t[kCodecMaxPcmBytes / 2]);
        const int32_t bytes = codec->Decode(payload.data(), pcm.get(), static_cast<int32_t>(size));
        Check(bytes >= 0 && bytes <= kCodecMaxPcmBytes && bytes % 2 == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    TReader in(Data, Size);
    const uint8_t target = in.Byte();
    if (target < 64) {
        FuzzJitterBuffer(in);
    } else {
        FuzzDecode(target, in);
    }
    return 0;
}
