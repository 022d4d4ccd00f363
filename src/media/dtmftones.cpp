#include "media/dtmftones.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "media/audioframe.h"

namespace quorel {
namespace {

constexpr float kSampleRate = static_cast<float>(kCallRate);
constexpr int32_t kTones = 8;
constexpr int32_t kHalf = TDtmfToneReceiver::kBlockSamples / 2;
constexpr int32_t kBlock = TDtmfToneReceiver::kBlockSamples;

// Low group 0-3 (rows), high group 4-7 (columns).
constexpr float kToneHz[kTones] = {697, 770, 852, 941, 1209, 1336, 1477, 1633};
constexpr char kKeys[4][4] = {{'1', '2', '3', 'A'}, {'4', '5', '6', 'B'}, {'7', '8', '9', 'C'}, {'*', '0', '#', 'D'}};

float DbToPowerRatio(float Db)
{
    return std::pow(10.0f, Db / 10);
}

// A full-scale sine of the 16-bit call format is +3.17 dBm0 (the mu-law reference).
constexpr float kFullScaleDbm0 = 3.17f;
constexpr float kFullScale = 32767;
// Mean power in squared sample units of a sine of Dbm0.
float SinePowerAt(float Dbm0)
{
    return kFullScale * kFullScale / 2 * DbToPowerRatio(Dbm0 - kFullScaleDbm0);
}

const float kMinTonePower = SinePowerAt(-46);
// Share of a block's energy that its two tones must carry.
constexpr float kMinToneShare = 0.7f;
// Power of the tones in the weaker half of a block against the stronger half.
constexpr float kMinHalfBalance = 0.5f;
// High-group tone against low-group tone.
const float kMinTwist = DbToPowerRatio(-13);
const float kMaxTwist = DbToPowerRatio(6);
// Blocks without the held key that release it: short drop-outs (a lost packet, codec
// noise) do not split a key press, and a 50 ms pause always spans four blocks.
constexpr int32_t kReleaseBlocks = 3;
// Accepted frequency deviation: keys within 1.5 % must pass, keys beyond 3.5 % must not.
constexpr float kMaxDeviation = 0.025f;

// Per tone: the rotations that turn the Goertzel filter's end state into the half-block's
// spectrum and that carry a spectrum forward by a half and a whole block at the nominal
// frequency.
struct TTone {
    std::complex<float> StateToSpectrum;  // e^{-jw} with the filter's end state
    std::complex<float> EndToStart;       // e^{-jw(M-1)}: refer to the half's first sample
    std::complex<float> HalfStep;         // e^{-jwM}
    std::complex<float> BlockStep;        // e^{-jwN}
};

struct TToneTable {
    TTone Tones[kTones];
    float Coefficients[kTones];  // 2 cos w, side by side for the filter loop
    TToneTable()
    {
        for (int32_t t = 0; t < kTones; ++t) {
            const double w = 2 * std::numbers::pi * kToneHz[t] / kSampleRate;
            const auto turn = [w](int32_t n) { return std::complex<float>(std::polar(1.0, -w * n)); };
            Tones[t] = {turn(1), turn(kHalf - 1), turn(kHalf), turn(kBlock)};
            Coefficients[t] = static_cast<float>(2 * std::cos(w));
        }
    }
};
const TToneTable kTable;

// A plain complex product. The library's operator* also sorts out infinities and NaN,
// which filters fed with 16-bit samples never produce, at several times the cost.
std::complex<float> Times(std::complex<float> A, std::complex<float> B)
{
    return {A.real() * B.real() - A.imag() * B.imag(), A.real() * B.imag() + A.imag() * B.real()};
}

// The frequency offset in Hz that a phase advance Turn (beyond the nominal one) over Samples means.
float OffsetHz(std::complex<float> Turn, int32_t Samples)
{
    return std::arg(Turn) * kSampleRate / (2 * std::numbers::pi_v<float> * static_cast<float>(Samples));
}

}  // namespace

TDtmfToneReceiver::TDtmfToneReceiver() = default;

void TDtmfToneReceiver::Reset()
{
    *this = TDtmfToneReceiver();
}

std::string TDtmfToneReceiver::Receive(const int16_t* Samples, size_t Count)
{
    FFound.clear();
    while (Count > 0) {
        // Up to the end of the running half-block.
        const int32_t boundary = FFill < kHalfSamples ? kHalfSamples : kBlockSamples;
        const size_t run = std::min(Count, static_cast<size_t>(boundary - FFill));
        Filter(Samples, run);
        Samples += run;
        Count -= run;
        FFill += static_cast<int32_t>(run);
        if (FFill == kHalfSamples) {
            FFirstHalf = HalfSpectra();
            FS1.fill(0);
            FS2.fill(0);
        } else if (FFill == kBlockSamples) {
            EndBlock();
        }
    }
    return FFound;
}

void TDtmfToneReceiver::Filter(const int16_t* Samples, size_t Count)
{
    // Local copies keep the filter states in registers across the run.
    std::array<float, kTones> s1 = FS1, s2 = FS2;
    float energy = FEnergy;
    for (size_t i = 0; i < Count; ++i) {
        const float x = Samples[i];
        energy += x * x;
        for (int32_t t = 0; t < kTones; ++t) {
            // x - s2 does not wait for the previous step's result: one multiply and one
            // add on the chain from sample to sample.
            const float s0 = kTable.Coefficients[t] * s1[t] + (x - s2[t]);
            s2[t] = s1[t];
            s1[t] = s0;
        }
    }
    FS1 = s1;
    FS2 = s2;
    FEnergy = energy;
}

TDtmfToneReceiver::TSpectra TDtmfToneReceiver::HalfSpectra() const
{
    TSpectra spectra;
    for (int32_t t = 0; t < kTones; ++t) {
        const TTone& tone = kTable.Tones[t];
        spectra[t] = Times(FS1[t] - tone.StateToSpectrum * FS2[t], tone.EndToStart);
    }
    return spectra;
}

void TDtmfToneReceiver::EndBlock()
{
    const TSpectra second = HalfSpectra();
    TSpectra shifted, block;
    for (int32_t t = 0; t < kTones; ++t) {
        shifted[t] = Times(second[t], kTable.Tones[t].HalfStep);
        block[t] = FFirstHalf[t] + shifted[t];
    }
    int32_t row = 0, column = 0;
    char key = Classify(block, FEnergy, row, column);
    if (key != 0 && !Steady(FFirstHalf, second, row, column))
        key = 0;
    // Only the key's tones need their offsets, and the next block only looks at them
    // when it holds the same key.
    TOffsets coarseHz{};
    if (key != 0) {
        for (int32_t t : {row, column})
            coarseHz[t] = OffsetHz(Times(shifted[t], std::conj(FFirstHalf[t])), kHalfSamples);
    }

    if (key != 0 && key == FHeld) {
        FMisses = 0;
    } else {
        if (FHeld != 0 && ++FMisses >= kReleaseBlocks)
            FHeld = 0;
        if (FHeld == 0 && key != 0 && key == FDtmf && InTune(row, block, coarseHz) && InTune(column, block, coarseHz)) {
            FFound += key;
            FHeld = key;
            FMisses = 0;
        }
    }

    FDtmf = key;
    FPrevBlock = block;
    FPrevCoarseHz = coarseHz;
    FS1.fill(0);
    FS2.fill(0);
    FEnergy = 0;
    FFill = 0;
}

char TDtmfToneReceiver::Classify(const TSpectra& Block, float Energy, int32_t& Row, int32_t& Column)
{
    // Mean power of the sine that gives spectrum X over a block: |X|^2 * 2 / N^2.
    constexpr float kToPower = 2.0f / (kBlock * kBlock);
    float power[kTones];
    for (int32_t t = 0; t < kTones; ++t)
        power[t] = std::norm(Block[t]) * kToPower;
    Row = 0;
    Column = 4;
    for (int32_t t = 1; t < 4; ++t)
        if (power[t] > power[Row])
            Row = t;
    for (int32_t t = 5; t < kTones; ++t)
        if (power[t] > power[Column])
            Column = t;
    const float low = power[Row], high = power[Column];
    if (low < kMinTonePower || high < kMinTonePower)
        return 0;
    if (low + high < kMinToneShare * Energy / kBlock)
        return 0;
    if (high < low * kMinTwist || high > low * kMaxTwist)
        return 0;
    return kKeys[Row][Column - 4];
}

bool TDtmfToneReceiver::Steady(const TSpectra& First, const TSpectra& Second, int32_t Row, int32_t Column)
{
    // A tone that starts or stops inside the block leaves one half weaker than the other.
    const float first = std::norm(First[Row]) + std::norm(First[Column]);
    const float second = std::norm(Second[Row]) + std::norm(Second[Column]);
    return std::min(first, second) >= kMinHalfBalance * std::max(first, second);
}

bool TDtmfToneReceiver::InTune(int32_t T, const TSpectra& Block, const TOffsets& CoarseHz) const
{
    // The phase advance over a whole block measures the offset finely but repeats every
    // 8000/102 Hz; the two blocks' half-block measurements tell which repeat it is.
    constexpr float kAlias = kSampleRate / kBlock;
    const float fine =
        OffsetHz(Times(Times(Block[T], std::conj(FPrevBlock[T])), kTable.Tones[T].BlockStep), kBlockSamples);
    const float coarse = (CoarseHz[T] + FPrevCoarseHz[T]) / 2;
    const float offset = fine + kAlias * std::round((coarse - fine) / kAlias);
    return std::fabs(offset) <= kMaxDeviation * kToneHz[T];
}

}  // namespace quorel
