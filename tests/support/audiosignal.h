// Signals for audio tests and benchmarks (no test framework here): levels in dBm0, white
// noise, and a codec round trip as two peers' halves of one call would make it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "media/codecs.h"

namespace quorel::test {

// Levels in dBm0 (ITU-T G.711): a sine that spans the whole 16-bit range is +3.17 dBm0
// in mu-law and +3.14 dBm0 in A-law. Linear call audio and GSM use the mu-law reference.
inline constexpr double kMuLawFullScaleDbm0 = 3.17;
inline constexpr double kALawFullScaleDbm0 = 3.14;

// The peak amplitude, in 16-bit sample units, of a sine at Dbm0.
inline double SineAmplitude(double dbm0, double fullScaleDbm0 = kMuLawFullScaleDbm0)
{
    return 32767.0 * std::pow(10.0, (dbm0 - fullScaleDbm0) / 20.0);
}

inline int16_t ClampToSample(double v)
{
    return static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
}

// Adds white noise of mean power Dbm0 to Signal.
inline void AddNoise(std::vector<int16_t>& signal, double dbm0, uint32_t seed)
{
    std::mt19937 random(seed);
    // A sine's mean power is its amplitude squared over two.
    std::normal_distribution<double> noise(0, SineAmplitude(dbm0) / std::sqrt(2.0));
    for (int16_t& s : signal)
        s = ClampToSample(s + noise(random));
}

// Encodes and decodes Input frame by frame through one codec instance; returns the
// decoded audio (cut short where the codec fails on a frame) and the payloads.
inline std::vector<int16_t> RoundTrip(IAudioCodec& codec, const std::vector<int16_t>& input,
                                      std::vector<std::vector<uint8_t>>* payloads = nullptr)
{
    std::vector<int16_t> output;
    std::vector<uint8_t> payload(kCodecMaxPayloadBytes);
    std::vector<int16_t> pcm(kCodecMaxPcmBytes / 2);
    for (size_t at = 0; at + kCodecFrameSamples <= input.size(); at += kCodecFrameSamples) {
        const int32_t n = codec.Encode(input.data() + at, payload.data());
        if (n <= 0)
            break;
        if (payloads)
            payloads->emplace_back(payload.begin(), payload.begin() + n);
        const int32_t bytes = codec.Decode(payload.data(), pcm.data(), n);
        if (bytes != kCodecFrameBytes)
            break;
        output.insert(output.end(), pcm.begin(), pcm.begin() + kCodecFrameSamples);
    }
    return output;
}

}  // namespace quorel::test
