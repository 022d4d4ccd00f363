// Synthesis of the built-in sounds. Tone clips: 300 ms of the key's two frequencies, each
// a sine of amplitude 16171 from phase 0, then 50 ms of silence, 8 kHz. The ring: two
// warbling bursts of 0.45 s with 0.1 s between them, then silence, 22050 Hz.
#include "clips/sounds.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "base/error.h"
#include "media/byteorder.h"
#include "media/wavedevice.h"
#include "media/wavheader.h"

namespace quorel {

namespace {

// Both tone lengths are sample counts at this rate, so each key clip holds 2400 + 400 = 2800
// samples.
constexpr uint32_t kToneRate = kCallRate;
constexpr size_t kToneSamples = 2400;  // 300 ms
constexpr size_t kToneSilence = 400;   // 50 ms
// Two sines of this amplitude add up to at most 32342, which is inside the int16_t range, so the
// cast in KeyTone needs no clamping.
constexpr double kToneAmplitude = 16171;

// 51661 samples at kRingRate. The two bursts fill only indices 0 to 22048, and the rest stays
// zero.
constexpr uint32_t kRingDataBytes = 103322;
constexpr double kRingBurstSec = 0.45;
constexpr double kRingPauseSec = 0.1;
constexpr double kRingAmplitude = 12000;
constexpr double kRingFadeSec = 0.005;  // softens the burst edges against clicks
constexpr double kWarbleHz = 20;        // the ring alternates its two pitches this often
constexpr double kRingLowHz = 1000;
constexpr double kRingHighHz = 1300;

struct TKeyTone {
    char Key;
    double Low;
    double High;
};

// In sound-number order: sound i + 1 is kKeyTones[i].
constexpr TKeyTone kKeyTones[12] = {
    {'1', 697, 1209}, {'2', 697, 1336}, {'3', 697, 1477}, {'4', 770, 1209}, {'5', 770, 1336}, {'6', 770, 1477},
    {'7', 852, 1209}, {'8', 852, 1336}, {'9', 852, 1477}, {'0', 941, 1336}, {'*', 941, 1209}, {'#', 941, 1477},
};

// Builds a full WAV image: the header for dataBytes (two per sample), then the samples written by
// PutSamples right after it.
std::vector<uint8_t> Wav(uint32_t rate, const std::vector<int16_t>& samples, bool fact)
{
    const auto dataBytes = static_cast<uint32_t>(samples.size() * 2);
    std::vector<uint8_t> wav = MakePcmWavHeader(rate, dataBytes, fact);
    const size_t start = wav.size();
    wav.resize(start + dataBytes);
    PutSamples(wav.data() + start, samples.data(), samples.size());
    return wav;
}

std::vector<uint8_t> KeyTone(const TKeyTone& tone)
{
    // The vector starts all zero, so only the tone part is computed and the trailing kToneSilence
    // samples stay silent.
    std::vector<int16_t> samples(kToneSamples + kToneSilence, 0);
    for (size_t n = 0; n < kToneSamples; ++n) {
        const double t = static_cast<double>(n) / kToneRate;
        const double v = kToneAmplitude * (std::sin(2 * std::numbers::pi * tone.Low * t) +
                                           std::sin(2 * std::numbers::pi * tone.High * t));
        samples[n] = static_cast<int16_t>(std::lround(v));
    }
    return Wav(kToneRate, samples, false);
}

std::vector<uint8_t> Ring()
{
    std::vector<int16_t> samples(kRingDataBytes / 2, 0);
    // Start times in seconds. The second burst begins after one burst and one pause, at 0.55 s,
    // which is sample 12127, and each burst lasts 9922 samples.
    const double bursts[2] = {0.0, kRingBurstSec + kRingPauseSec};
    for (const double start : bursts) {
        const auto first = static_cast<size_t>(start * kRingRate);
        const auto count = static_cast<size_t>(kRingBurstSec * kRingRate);
        // Phase is summed per sample rather than computed from t, so the sine stays continuous
        // when the pitch switches.
        double phase = 0;
        for (size_t n = 0; n < count; ++n) {
            const double t = static_cast<double>(n) / kRingRate;
            // The pitch flips every 1/40 s: t from 0 to 0.025 s plays kRingLowHz, 0.025 to 0.05 s
            // plays kRingHighHz, and so on.
            const bool high = static_cast<int>(t * 2 * kWarbleHz) % 2 != 0;
            phase += 2 * std::numbers::pi * (high ? kRingHighHz : kRingLowHz) / kRingRate;
            // Linear ramp over kRingFadeSec at both ends of a burst: at t = 0.0025 s edge is 0.5
            // and the gain is 6000. From 5 ms in until 5 ms before the end the gain is
            // kRingAmplitude.
            const double edge = std::min(t, kRingBurstSec - t) / kRingFadeSec;
            const double gain = kRingAmplitude * std::min(1.0, edge);
            samples[first + n] = static_cast<int16_t>(std::lround(gain * std::sin(phase)));
        }
    }
    return Wav(kRingRate, samples, true);
}

}  // namespace

std::vector<uint8_t> SoundResource(int32_t Number)
{
    if (Number >= 1 && Number <= 12)
        return KeyTone(kKeyTones[Number - 1]);
    if (Number == kRingSound)
        return Ring();
    throw Error("Sound resource " + std::to_string(Number) + " not found");
}

int32_t ToneSoundForKey(char Key)
{
    // Linear search by key. '*' is the eleventh entry, so it yields 11.
    for (int32_t i = 0; i < 12; ++i)
        if (kKeyTones[i].Key == Key)
            return i + 1;
    return 0;
}

}  // namespace quorel
