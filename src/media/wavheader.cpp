// RIFF/WAVE chunk walking. Odd-sized chunks are followed by a pad byte, which is skipped.
#include "media/wavheader.h"

#include <algorithm>
#include <cstring>

#include "media/byteorder.h"

namespace quorel {

namespace {

// The GUID tail shared by every sub-format of an extensible "fmt " chunk; its first two
// bytes carry the ordinary format tag.
constexpr uint8_t kSubFormatTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                        0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// A four-letter chunk name; the bytes of the name only, no terminating null.
void PutTag(uint8_t* Out, const char (&Tag)[5])
{
    std::copy_n(Tag, 4, Out);
}

void ReadFormat(const uint8_t* fmt, size_t size, TWavHeader& header)
{
    if (size < 16)
        return;
    header.HasFormat = true;
    header.FormatTag = GetLe16(fmt);
    header.Channels = GetLe16(fmt + 2);
    header.SampleRate = GetLe32(fmt + 4);
    header.BitsPerSample = GetLe16(fmt + 14);
    if (header.FormatTag == kWaveFormatExtensible) {
        // cbSize, valid bits, channel mask, then the sub-format GUID at offset 24.
        if (size >= 40 && std::memcmp(fmt + 26, kSubFormatTail, sizeof kSubFormatTail) == 0)
            header.FormatTag = GetLe16(fmt + 24);
    }
}

}  // namespace

TWavHeader ParseWavHeader(TMemoryStream& Stream)
{
    TWavHeader header;
    Stream.Seek(0);
    uint8_t riff[4] = {};
    if (Stream.Read(riff, 4) != 4 || std::memcmp(riff, "RIFF", 4) != 0) {
        header.DataPosition = 0;
        header.DataSize = Stream.Size();
        return header;
    }
    header.FormatTag = 0;
    Stream.Seek(12);
    uint8_t chunk[8];
    while (Stream.Read(chunk, 8) == 8) {
        const uint32_t size = GetLe32(chunk + 4);
        const size_t start = Stream.Position();
        if (std::memcmp(chunk, "data", 4) == 0) {
            header.DataPosition = start;
            header.DataSize = std::min<size_t>(size, Stream.Remaining());
            return header;
        }
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            uint8_t fmt[40] = {};
            const size_t n = Stream.Read(fmt, std::min<size_t>(size, sizeof fmt));
            ReadFormat(fmt, n, header);
        }
        Stream.Seek(start + size + (size & 1));
    }
    header.DataPosition = Stream.Size();
    header.DataSize = 0;
    return header;
}

std::vector<uint8_t> MakePcmWavHeader(uint32_t Rate, uint32_t DataBytes, bool Fact)
{
    std::vector<uint8_t> h(Fact ? 56 : 44);
    uint8_t* p = h.data();
    PutTag(p, "RIFF");
    PutTag(p + 8, "WAVE");
    PutTag(p + 12, "fmt ");
    PutLe32(p + 4, static_cast<uint32_t>(h.size()) - 8 + DataBytes);
    PutLe32(p + 16, 16);
    PutLe16(p + 20, kWaveFormatPcm);
    PutLe16(p + 22, 1);  // channels
    PutLe32(p + 24, Rate);
    PutLe32(p + 28, Rate * 2);  // bytes per second
    PutLe16(p + 32, 2);         // block align
    PutLe16(p + 34, 16);        // bits per sample
    p += 36;
    if (Fact) {
        PutTag(p, "fact");
        PutLe32(p + 4, 4);
        PutLe32(p + 8, DataBytes / 2);  // samples
        p += 12;
    }
    PutTag(p, "data");
    PutLe32(p + 4, DataBytes);
    return h;
}

}  // namespace quorel
