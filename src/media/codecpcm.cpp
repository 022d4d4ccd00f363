// G.711 mu-law and A-law: the bit arithmetic of the conversions, and the tables built
// from it once so that encoding and decoding a frame is one lookup per sample.
#include "media/codecpcm.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace quorel {

namespace {

// Mu-law codes a 14-bit magnitude: clipped at kMuLawClip, then biased by kMuLawBias so
// that every segment starts at a power of two. The same bias on the 16-bit scale
// (33 << 2) is what decoding adds back and what A-law encoding adds, after clipping at
// kALawClip so that the sum stays within 16 bits.
constexpr int32_t kMuLawClip = 8159;
constexpr int32_t kMuLawBias = 33;
constexpr int32_t kBias16 = kMuLawBias << 2;
constexpr int32_t kALawClip = 32767 - kBias16;

// Mu-law to A-law and A-law to mu-law code maps, indexed by the code without its sign
// and inversion bits.
constexpr uint8_t kU2A[128] = {
    1,   1,   2,   2,   3,   3,   4,   4,   5,   5,   6,   6,   7,   7,   8,   8,   9,   10,  11,  12,  13,  14,
    15,  16,  17,  18,  19,  20,  21,  22,  23,  24,  25,  27,  29,  31,  33,  34,  35,  36,  37,  38,  39,  40,
    41,  42,  43,  44,  46,  48,  49,  50,  51,  52,  53,  54,  55,  56,  57,  58,  59,  60,  61,  62,  64,  65,
    66,  67,  68,  69,  70,  71,  72,  73,  74,  75,  76,  77,  78,  79,  80,  82,  83,  84,  85,  86,  87,  88,
    89,  90,  91,  92,  93,  94,  95,  96,  97,  98,  99,  100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110,
    111, 112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127, 128};

constexpr uint8_t kA2U[128] = {
    1,   3,   5,   7,   9,   11,  13,  15,  16,  17,  18,  19,  20,  21,  22,  23,  24,  25,  26,  27,  28,  29,
    30,  31,  32,  32,  33,  33,  34,  34,  35,  35,  36,  37,  38,  39,  40,  41,  42,  43,  44,  45,  46,  47,
    48,  48,  49,  49,  50,  51,  52,  53,  54,  55,  56,  57,  58,  59,  60,  61,  62,  63,  64,  64,  65,  66,
    67,  68,  69,  70,  71,  72,  73,  74,  75,  76,  77,  78,  79,  80,  80,  81,  82,  83,  84,  85,  86,  87,
    88,  89,  90,  91,  92,  93,  94,  95,  96,  97,  98,  99,  100, 101, 102, 103, 104, 105, 106, 107, 108, 109,
    110, 111, 112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127};

constexpr int32_t kSegmentEnd[8] = {63, 127, 255, 511, 1023, 2047, 4095, 8191};

// Position of the highest set bit of V, 0 for 0 and 1.
int32_t HighestBit(int32_t V)
{
    int32_t bit = 0;
    while (V > 1) {
        V >>= 1;
        ++bit;
    }
    return bit;
}

struct TPcmTables {
    std::array<uint8_t, 16384> MuEncode;  // by the sample's 14 most significant bits
    std::array<int16_t, 256> MuDecode;
    std::array<uint8_t, 65536> AEncode;  // by the sample's 16 bits
    std::array<int16_t, 256> ADecode;

    TPcmTables()
    {
        for (uint32_t i = 0; i < 16384; ++i)
            MuEncode[i] = LinearToMuLaw(static_cast<int16_t>(static_cast<uint16_t>(i << 2)));
        for (uint32_t i = 0; i < 65536; ++i)
            AEncode[i] = LinearToALaw(static_cast<int16_t>(static_cast<uint16_t>(i)));
        for (uint32_t i = 0; i < 256; ++i) {
            MuDecode[i] = MuLawToLinear(static_cast<uint8_t>(i));
            ADecode[i] = ALawToLinear(static_cast<uint8_t>(i));
        }
    }
};

const TPcmTables& Tables()
{
    static const TPcmTables tables;
    return tables;
}

// The loops below move four values per memory access where the byte order allows, which
// roughly halves the loads and stores of a frame; on other hosts they go one by one.
constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// Encodes one frame; Shift drops the sample bits the table is not indexed by.
template <uint32_t Shift>
void EncodeFrame(const uint8_t* Table, const int16_t* Pcm, uint8_t* Payload)
{
    int32_t i = 0;
    if constexpr (kLittleEndian) {
        for (; i + 4 <= kCodecFrameSamples; i += 4) {
            uint64_t samples;
            std::memcpy(&samples, Pcm + i, sizeof samples);
            const uint32_t codes = uint32_t{Table[(samples & 0xFFFF) >> Shift]} |
                                   uint32_t{Table[(samples >> 16 & 0xFFFF) >> Shift]} << 8 |
                                   uint32_t{Table[(samples >> 32 & 0xFFFF) >> Shift]} << 16 |
                                   uint32_t{Table[(samples >> 48) >> Shift]} << 24;
            std::memcpy(Payload + i, &codes, sizeof codes);
        }
    }
    for (; i < kCodecFrameSamples; ++i)
        Payload[i] = Table[static_cast<uint16_t>(Pcm[i]) >> Shift];
}

// The 16 bits of a sample, to be placed in a wider word.
uint64_t Bits(int16_t Sample)
{
    return static_cast<uint16_t>(Sample);
}

int32_t DecodeWith(const int16_t* Table, const uint8_t* Payload, int16_t* Pcm, int32_t Size)
{
    const int32_t n = std::clamp(Size, 0, kCodecMaxPcmBytes / 2);
    int32_t i = 0;
    if constexpr (kLittleEndian) {
        for (; i + 4 <= n; i += 4) {
            uint32_t codes;
            std::memcpy(&codes, Payload + i, sizeof codes);
            const uint64_t samples = Bits(Table[codes & 0xFF]) | Bits(Table[codes >> 8 & 0xFF]) << 16 |
                                     Bits(Table[codes >> 16 & 0xFF]) << 32 | Bits(Table[codes >> 24]) << 48;
            std::memcpy(Pcm + i, &samples, sizeof samples);
        }
    }
    for (; i < n; ++i)
        Pcm[i] = Table[Payload[i]];
    return 2 * n;
}

}  // namespace

uint8_t LinearToMuLaw(int16_t Sample)
{
    int32_t v = Sample >> 2;
    int32_t mask = 0xFF;
    if (v < 0) {
        mask = 0x7F;
        v = -v;
    }
    if (v > kMuLawClip)
        v = kMuLawClip;
    v += kMuLawBias;
    int32_t seg = 0;
    while (seg < 8 && v > kSegmentEnd[seg])
        ++seg;
    int32_t code = seg == 8 ? 0x7F ^ mask : ((seg << 4) | ((v >> (seg + 1)) & 0x0F)) ^ mask;
    // The all-zero code is avoided on the wire.
    return static_cast<uint8_t>(code == 0 ? 0x02 : code);
}

int16_t MuLawToLinear(uint8_t Code)
{
    const int32_t u = ~Code & 0xFF;
    const int32_t e = (u >> 4) & 7;
    const int32_t m = u & 0x0F;
    const int32_t v = (m << (e + 3)) + kBias16 * ((1 << e) - 1);
    return static_cast<int16_t>((u & 0x80) ? -v : v);
}

uint8_t LinearToALaw(int16_t Sample)
{
    const int32_t sign = Sample < 0 ? 0x80 : 0;
    int32_t v = Sample < 0 ? -static_cast<int32_t>(Sample) : Sample;
    if (v > kALawClip)
        v = kALawClip;
    v += kBias16;
    const int32_t e = HighestBit((v >> 7) & 0xFF);
    const int32_t m = (v >> (e + 3)) & 0x0F;
    const int32_t u = ~(sign | (e << 4) | m) & 0xFF;
    if (u & 0x80)
        return static_cast<uint8_t>(0xD5 ^ (kU2A[u ^ 0xFF] - 1));
    return static_cast<uint8_t>(0x55 ^ (kU2A[u ^ 0x7F] - 1));
}

int16_t ALawToLinear(uint8_t Code)
{
    const int32_t u = (Code & 0x80) ? 0xFF ^ kA2U[Code ^ 0xD5] : 0x7F ^ kA2U[Code ^ 0x55];
    return MuLawToLinear(static_cast<uint8_t>(u));
}

int32_t TCodecPCMU::Decode(const uint8_t* Payload, int16_t* Pcm, int32_t Size)
{
    return DecodeWith(Tables().MuDecode.data(), Payload, Pcm, Size);
}

int32_t TCodecPCMU::Encode(const int16_t* Pcm, uint8_t* Payload)
{
    // Mu-law looks at the 14 most significant bits only.
    EncodeFrame<2>(Tables().MuEncode.data(), Pcm, Payload);
    return kCodecFrameSamples;
}

int32_t TCodecPCMA::Decode(const uint8_t* Payload, int16_t* Pcm, int32_t Size)
{
    return DecodeWith(Tables().ADecode.data(), Payload, Pcm, Size);
}

int32_t TCodecPCMA::Encode(const int16_t* Pcm, uint8_t* Payload)
{
    EncodeFrame<0>(Tables().AEncode.data(), Pcm, Payload);
    return kCodecFrameSamples;
}

}  // namespace quorel
