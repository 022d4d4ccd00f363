// The RIFF/WAVE header: reading where a clip's audio is and how it is coded, and the
// header of the plain PCM files the stack writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/memstream.h"

namespace quorel {

constexpr uint32_t kWaveFormatPcm = 1;
constexpr uint32_t kWaveFormatFloat = 3;
constexpr uint32_t kWaveFormatALaw = 6;
constexpr uint32_t kWaveFormatMuLaw = 7;
constexpr uint32_t kWaveFormatGsm610 = 49;
constexpr uint32_t kWaveFormatExtensible = 0xFFFE;
// Format tag reported for a stream that does not start with "RIFF".
constexpr uint32_t kNotWavFile = 100000;

struct TWavHeader {
    uint32_t FormatTag = kNotWavFile;  // the sub-format for an extensible "fmt " chunk
    uint16_t Channels = 0;
    uint16_t BitsPerSample = 0;
    uint32_t SampleRate = 0;
    bool HasFormat = false;  // a "fmt " chunk was found before the data
    size_t DataPosition = 0;
    size_t DataSize = 0;  // never more than the stream holds after DataPosition
};

// Walks the chunks of Stream. Leaves the stream at the start of the data when a "data"
// chunk is found. Chunk sizes are trusted only as far as the stream reaches.
TWavHeader ParseWavHeader(TMemoryStream& Stream);

// The header of a 16-bit mono PCM WAV file at Rate holding DataBytes of samples. With
// Fact a "fact" chunk with the sample count stands between "fmt " and "data" (56 bytes
// instead of 44).
std::vector<uint8_t> MakePcmWavHeader(uint32_t Rate, uint32_t DataBytes, bool Fact = false);

}  // namespace quorel
