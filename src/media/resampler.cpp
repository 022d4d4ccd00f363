// Streaming sample-rate conversion over libsoxr.
#include "media/resampler.h"

#include <soxr.h>

#include <cmath>
#include <string>

#include "base/error.h"

namespace quorel {

TResampler::TResampler(double InRate, double OutRate, bool LowLatency) : FRatio(OutRate / InRate)
{
    soxr_error_t error = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    io.flags |= SOXR_NO_DITHER;  // the same input gives the same clip, piece by piece or whole
    const soxr_quality_spec_t quality = soxr_quality_spec(LowLatency ? SOXR_MQ | SOXR_MINIMUM_PHASE : SOXR_HQ, 0);
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    if (LowLatency) {
        // Smaller transform blocks: measured 3 to 47 ms held back between 8 kHz and the
        // usual device rates, against 70 to 140 ms with the defaults.
        runtime.log2_min_dft_size = 8;
        runtime.log2_large_dft_size = 10;
    }
    FSoxr = soxr_create(InRate, OutRate, 1, &error, &io, &quality, &runtime);
    if (error != nullptr || FSoxr == nullptr)
        throw Error(std::string("Sample rate conversion failed: ") + (error ? error : "no converter"));
}

TResampler::~TResampler()
{
    soxr_delete(FSoxr);
}

void TResampler::Run(const int16_t* In, size_t Count, std::vector<int16_t>& Out)
{
    // With In null soxr drains its filter; it is called until it gives nothing more.
    size_t room = static_cast<size_t>(std::ceil(static_cast<double>(Count) * FRatio)) + 64;
    for (;;) {
        const size_t start = Out.size();
        Out.resize(start + room);
        size_t used = 0;
        size_t made = 0;
        const soxr_error_t error = soxr_process(FSoxr, In, Count, &used, Out.data() + start, room, &made);
        Out.resize(start + made);
        if (error != nullptr)
            throw Error(std::string("Sample rate conversion failed: ") + error);
        if (In != nullptr) {
            In += used;
            Count -= used;
            if (Count == 0 && made < room)
                return;
        } else if (made == 0) {
            return;
        }
    }
}

void TResampler::Process(const int16_t* In, size_t Count, std::vector<int16_t>& Out)
{
    if (Count > 0)
        Run(In, Count, Out);
}

void TResampler::Flush(std::vector<int16_t>& Out)
{
    Run(nullptr, 0, Out);
}

std::vector<int16_t> TResampler::Convert(const int16_t* In, size_t Count, double InRate, double OutRate)
{
    std::vector<int16_t> out;
    out.reserve(static_cast<size_t>(static_cast<double>(Count) * OutRate / InRate) + 64);
    TResampler resampler(InRate, OutRate);
    resampler.Process(In, Count, out);
    resampler.Flush(out);
    return out;
}

}  // namespace quorel
