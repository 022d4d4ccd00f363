// DTMF key tones (ITU-T Q.23) and the battery of received signals that an in-band
// receiver must pass: every key at every level through each codec, twist, frequency
// deviation, duration, fast dialling and noise. Shared by the receiver's tests and its
// benchmark, which scores other receivers on the same cases; no test framework here.
#pragma once

#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "media/codecgsm.h"
#include "media/codecpcm.h"
#include "support/audiosignal.h"

namespace quorel::test {

inline constexpr double kDtmfRate = 8000;
inline constexpr const char* kDtmfKeys = "123A456B789C*0#D";

struct TKeyTones {
    double LowHz, HighHz;
};

// The frequencies of Key, one of kDtmfKeys.
inline TKeyTones KeyTones(char key)
{
    const double low[] = {697, 770, 852, 941}, high[] = {1209, 1336, 1477, 1633};
    const size_t at = std::string(kDtmfKeys).find(key);
    return {low[at / 4], high[at % 4]};
}

inline size_t MsSamples(double ms)
{
    return static_cast<size_t>(std::lround(ms * kDtmfRate / 1000));
}

// One key's tone: levels per tone in dBm0, frequencies scaled by (1 + deviation).
struct TDtmfTone {
    char Key = '5';
    double LowDbm0 = -10, HighDbm0 = -10;
    double Ms = 100;
    double LowDeviation = 0, HighDeviation = 0;
};

inline std::string Describe(const TDtmfTone& t)
{
    std::ostringstream out;
    out << "key " << t.Key << " low " << t.LowDbm0 << " dBm0 high " << t.HighDbm0 << " dBm0, " << t.Ms << " ms";
    if (t.LowDeviation != 0 || t.HighDeviation != 0)
        out << ", deviation low " << 100 * t.LowDeviation << " % high " << 100 * t.HighDeviation << " %";
    return out.str();
}

inline void AppendSilence(std::vector<int16_t>& signal, double ms)
{
    signal.resize(signal.size() + MsSamples(ms), 0);
}

inline void AppendTone(std::vector<int16_t>& signal, const TDtmfTone& t)
{
    const TKeyTones f = KeyTones(t.Key);
    const double lowHz = f.LowHz * (1 + t.LowDeviation), highHz = f.HighHz * (1 + t.HighDeviation);
    const double lowA = SineAmplitude(t.LowDbm0), highA = SineAmplitude(t.HighDbm0);
    const size_t n = MsSamples(t.Ms);
    for (size_t i = 0; i < n; ++i) {
        const double s = static_cast<double>(i) / kDtmfRate;
        signal.push_back(ClampToSample(lowA * std::sin(2 * std::numbers::pi * lowHz * s) +
                                       highA * std::sin(2 * std::numbers::pi * highHz * s)));
    }
}

// A key press framed by silence, as a line carries it.
inline std::vector<int16_t> KeyPress(const TDtmfTone& t, double leadMs = 60)
{
    std::vector<int16_t> signal;
    AppendSilence(signal, leadMs);
    AppendTone(signal, t);
    AppendSilence(signal, 100);
    return signal;
}

struct TLineCodec {
    const char* Name;
    std::function<IAudioCodecPtr()> Make;  // empty: linear audio
};

// Linear, then the three codecs of the battery; GSM last.
inline std::span<const TLineCodec> LineCodecs()
{
    static const TLineCodec codecs[] = {
        {"linear", {}},
        {"PCMU", [] { return std::make_shared<TCodecPCMU>(); }},
        {"PCMA", [] { return std::make_shared<TCodecPCMA>(); }},
        {"GSM", [] { return std::make_shared<TCodecGSM>(); }},
    };
    return codecs;
}

// Pads Signal to whole frames and runs it through the codec, as it arrives from the line.
inline std::vector<int16_t> ThroughLine(const TLineCodec& codec, std::vector<int16_t> signal)
{
    signal.resize((signal.size() + kCodecFrameSamples - 1) / kCodecFrameSamples * kCodecFrameSamples, 0);
    if (!codec.Make)
        return signal;
    IAudioCodecPtr instance = codec.Make();
    return RoundTrip(*instance, signal);
}

// One received signal and the digits a good receiver reports for it.
struct TDtmfCase {
    std::string Description;
    std::vector<int16_t> Signal;
    std::string Digits;
};

inline TDtmfCase KeyCase(const TLineCodec& codec, const TDtmfTone& tone, bool heard, double leadMs = 60,
                         const std::string& note = "")
{
    return {std::string(codec.Name) + ": " + Describe(tone) + note, ThroughLine(codec, KeyPress(tone, leadMs)),
            heard ? std::string(1, tone.Key) : ""};
}

// Every key from -3 down to -36 dBm0 per tone.
inline std::vector<TDtmfCase> LevelCases()
{
    std::vector<TDtmfCase> cases;
    for (const TLineCodec& codec : LineCodecs())
        for (const char* key = kDtmfKeys; *key; ++key)
            for (double dbm0 = -3; dbm0 >= -36; dbm0 -= 3)
                cases.push_back(KeyCase(codec, {.Key = *key, .LowDbm0 = dbm0, .HighDbm0 = dbm0}, true));
    return cases;
}

// The high-group tone from 8 dB below to 4 dB above the low-group tone.
inline std::vector<TDtmfCase> TwistCases()
{
    std::vector<TDtmfCase> cases;
    for (const TLineCodec& codec : LineCodecs())
        for (const char* key = kDtmfKeys; *key; ++key)
            for (double low : {-6.0, -20.0, -28.0})
                for (double twist = -8; twist <= 4; twist += 1)
                    cases.push_back(KeyCase(codec, {.Key = *key, .LowDbm0 = low, .HighDbm0 = low + twist}, true));
    return cases;
}

// Heard within 1.5 % of the nominal frequencies; never heard with either tone 3.5 % or
// more off, as far as 6 % (short of the next key's frequency band).
inline std::vector<TDtmfCase> FrequencyCases()
{
    const double heard[] = {-0.015, -0.01, 0, 0.01, 0.015};
    const double unheard[] = {-0.035, -0.04, -0.05, -0.06, 0.035, 0.04, 0.05, 0.06};
    std::vector<TDtmfCase> cases;
    for (const TLineCodec& codec : LineCodecs()) {
        for (const char* key = kDtmfKeys; *key; ++key) {
            for (double low : heard)
                for (double high : heard)
                    cases.push_back(KeyCase(codec, {.Key = *key, .LowDeviation = low, .HighDeviation = high}, true));
            for (double off : unheard) {
                for (double level : {-6.0, -20.0}) {
                    cases.push_back(
                        KeyCase(codec, {.Key = *key, .LowDbm0 = level, .HighDbm0 = level, .LowDeviation = off}, false));
                    cases.push_back(KeyCase(
                        codec, {.Key = *key, .LowDbm0 = level, .HighDbm0 = level, .HighDeviation = off}, false));
                }
            }
        }
    }
    return cases;
}

// A 40 ms tone is a key press, a 20 ms one is not, at every alignment against blocks and
// frames. Not through GSM: its coder needs a whole frame of steady tone, and the frames
// that hold a start or an end come out with the tones' levels and phases scrambled, so a
// 40 ms tone keeps as little as one clean 20 ms frame.
inline std::vector<TDtmfCase> DurationCases()
{
    std::vector<TDtmfCase> cases;
    for (const TLineCodec& codec : LineCodecs().first(3)) {
        for (int32_t lead = 0; lead < 204; lead += 7) {
            const std::string note = ", after " + std::to_string(lead) + " samples";
            for (const char key : {'1', '5', '#', 'D'}) {
                for (double level : {-3.0, -20.0}) {
                    cases.push_back(KeyCase(codec, {.Key = key, .LowDbm0 = level, .HighDbm0 = level, .Ms = 40}, true,
                                            60 + lead / 8.0, note));
                    cases.push_back(KeyCase(codec, {.Key = key, .LowDbm0 = level, .HighDbm0 = level, .Ms = 20}, false,
                                            60 + lead / 8.0, note));
                }
            }
        }
    }
    return cases;
}

// Digits dialled at ten a second: 50 ms tone, 50 ms pause.
inline std::vector<TDtmfCase> DiallingCases()
{
    std::vector<TDtmfCase> cases;
    const std::string dialled = std::string(kDtmfKeys) + "1122334455";
    for (const TLineCodec& codec : LineCodecs()) {
        for (double level : {-3.0, -20.0, -30.0}) {
            std::vector<int16_t> signal;
            for (char key : dialled) {
                AppendTone(signal, {.Key = key, .LowDbm0 = level, .HighDbm0 = level, .Ms = 50});
                AppendSilence(signal, 50);
            }
            cases.push_back({std::string(codec.Name) + ": \"" + dialled + "\" at " + std::to_string(level) + " dBm0",
                             ThroughLine(codec, signal), dialled});
        }
    }
    return cases;
}

// Every key 15 dB above white noise (both tones together against the noise).
inline std::vector<TDtmfCase> NoiseCases()
{
    std::vector<TDtmfCase> cases;
    for (const TLineCodec& codec : LineCodecs()) {
        // GSM spoils the first frame of a tone (see above), so it gets longer key presses.
        const double toneMs = std::string(codec.Name) == "GSM" ? 100 : 50;
        for (double level : {-10.0, -20.0, -30.0}) {
            for (uint32_t seed = 1; seed <= 3; ++seed) {
                std::vector<int16_t> signal;
                AppendSilence(signal, 60);
                for (const char* key = kDtmfKeys; *key; ++key) {
                    AppendTone(signal, {.Key = *key, .LowDbm0 = level, .HighDbm0 = level, .Ms = toneMs});
                    AppendSilence(signal, 50);
                }
                // Both tones together are 3 dB above each of them.
                AddNoise(signal, level + 3 - 15, seed);
                cases.push_back({std::string(codec.Name) + ": every key at " + std::to_string(level) +
                                     " dBm0 per tone, noise seed " + std::to_string(seed),
                                 ThroughLine(codec, signal), kDtmfKeys});
            }
        }
    }
    return cases;
}

struct TDtmfBatteryPart {
    const char* Name;
    std::vector<TDtmfCase> (*Cases)();
};

// The whole battery, part by part.
inline std::span<const TDtmfBatteryPart> DtmfBattery()
{
    static const TDtmfBatteryPart parts[] = {
        {"levels", LevelCases},      {"twist", TwistCases},       {"frequency", FrequencyCases},
        {"duration", DurationCases}, {"dialling", DiallingCases}, {"noise", NoiseCases},
    };
    return parts;
}

}  // namespace quorel::test
