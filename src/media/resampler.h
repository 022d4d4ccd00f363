// Streaming sample-rate conversion of 16-bit mono audio (libsoxr). Used where a sound
// device or a clip runs at another rate than the one the caller needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct soxr;

namespace quorel {

class TResampler {
public:
    // LowLatency trades a little filter steepness for holding back tens of milliseconds
    // instead of about a hundred; for live audio from and to sound devices.
    TResampler(double InRate, double OutRate, bool LowLatency = false);
    ~TResampler();
    TResampler(const TResampler&) = delete;
    TResampler& operator=(const TResampler&) = delete;

    // Converts Count input samples and appends whatever output is ready to Out.
    void Process(const int16_t* In, size_t Count, std::vector<int16_t>& Out);
    // Ends the input: appends the samples still held back by the filter.
    void Flush(std::vector<int16_t>& Out);

    // Converts a whole signal in one go.
    static std::vector<int16_t> Convert(const int16_t* In, size_t Count, double InRate, double OutRate);

private:
    void Run(const int16_t* In, size_t Count, std::vector<int16_t>& Out);

    soxr* FSoxr = nullptr;
    double FRatio;
};

}  // namespace quorel
