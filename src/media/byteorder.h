// Little-endian reading and writing of 16- and 32-bit numbers and of 16-bit samples in
// byte buffers (WAV files, clips, device buffers), and big-endian (network order) numbers
// for RTP and RTCP.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorel {

inline uint16_t GetLe16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t GetLe32(const uint8_t* p)
{
    return static_cast<uint32_t>(GetLe16(p)) | (static_cast<uint32_t>(GetLe16(p + 2)) << 16);
}

inline void PutLe16(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

inline void PutLe32(uint8_t* p, uint32_t v)
{
    PutLe16(p, v);
    PutLe16(p + 2, v >> 16);
}

inline uint16_t GetBe16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline uint32_t GetBe32(const uint8_t* p)
{
    return (static_cast<uint32_t>(GetBe16(p)) << 16) | GetBe16(p + 2);
}

inline void PutBe16(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

inline void PutBe32(uint8_t* p, uint32_t v)
{
    PutBe16(p, v >> 16);
    PutBe16(p + 2, v);
}

// 16-bit samples to and from their little-endian bytes (Count samples, 2 × Count bytes).
inline void PutSamples(uint8_t* Bytes, const int16_t* Samples, size_t Count)
{
    for (size_t i = 0; i < Count; ++i)
        PutLe16(Bytes + 2 * i, static_cast<uint16_t>(Samples[i]));
}

inline void GetSamples(int16_t* Samples, const uint8_t* Bytes, size_t Count)
{
    for (size_t i = 0; i < Count; ++i)
        Samples[i] = static_cast<int16_t>(GetLe16(Bytes + 2 * i));
}

}  // namespace quorel
