// The in-band DTMF receiver against generated key tones: every key at every level through
// each codec, twist, frequency deviation, duration, fast dialling, noise and held keys.
// Every failure prints the signal that was sent and the digits that came out.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "clips/audiotest.h"
#include "media/codecgsm.h"
#include "media/codecpcm.h"
#include "media/dtmftones.h"

namespace quorel {
namespace {

constexpr double kRate = 8000;
constexpr const char* kAllKeys = "123A456B789C*0#D";

// The key frequencies of ITU-T Q.23.
struct TKeyTones {
    double LowHz, HighHz;
};
TKeyTones KeyTones(char Key)
{
    const double low[] = {697, 770, 852, 941}, high[] = {1209, 1336, 1477, 1633};
    const std::string keys = kAllKeys;
    const size_t at = keys.find(Key);
    return {low[at / 4], high[at % 4]};
}

size_t Samples(double Ms) { return static_cast<size_t>(std::lround(Ms * kRate / 1000)); }

// One key's tone: levels per tone in dBm0, frequencies scaled by (1 + deviation).
struct TTone {
    char Key = '5';
    double LowDbm0 = -10, HighDbm0 = -10;
    double Ms = 100;
    double LowDeviation = 0, HighDeviation = 0;
};

std::string Describe(const TTone& T)
{
    std::ostringstream out;
    out << "key " << T.Key << " low " << T.LowDbm0 << " dBm0 high " << T.HighDbm0 << " dBm0, " << T.Ms << " ms";
    if (T.LowDeviation != 0 || T.HighDeviation != 0)
        out << ", deviation low " << 100 * T.LowDeviation << " % high " << 100 * T.HighDeviation << " %";
    return out.str();
}

void AppendSilence(std::vector<int16_t>& Signal, double Ms) { Signal.resize(Signal.size() + Samples(Ms), 0); }

void AppendTone(std::vector<int16_t>& Signal, const TTone& T)
{
    const TKeyTones f = KeyTones(T.Key);
    const double lowHz = f.LowHz * (1 + T.LowDeviation), highHz = f.HighHz * (1 + T.HighDeviation);
    const double lowA = test::SineAmplitude(T.LowDbm0), highA = test::SineAmplitude(T.HighDbm0);
    const size_t n = Samples(T.Ms);
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double v = lowA * std::sin(2 * std::numbers::pi * lowHz * t) + highA * std::sin(2 * std::numbers::pi * highHz * t);
        Signal.push_back(static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0))));
    }
}

// Adds white noise of mean power at Dbm0 to Signal.
void AddNoise(std::vector<int16_t>& Signal, double Dbm0, uint32_t Seed)
{
    std::mt19937 random(Seed);
    // A sine's mean power is its amplitude squared over two.
    std::normal_distribution<double> noise(0, test::SineAmplitude(Dbm0) / std::sqrt(2.0));
    for (int16_t& s : Signal)
        s = static_cast<int16_t>(std::lround(std::clamp(s + noise(random), -32768.0, 32767.0)));
}

// Pads Signal to whole frames and runs it through Codec when there is one.
std::vector<int16_t> Through(const std::function<IAudioCodecPtr()>& Codec, std::vector<int16_t> Signal)
{
    Signal.resize((Signal.size() + kCodecFrameSamples - 1) / kCodecFrameSamples * kCodecFrameSamples, 0);
    if (!Codec)
        return Signal;
    IAudioCodecPtr codec = Codec();
    return test::Transcode(*codec, Signal);
}

// The digits the receiver reports for Signal fed in chunks of Chunk samples.
std::string Receive(const std::vector<int16_t>& Signal, size_t Chunk = kCodecFrameSamples)
{
    TDtmfToneReceiver receiver;
    std::string digits;
    for (size_t at = 0; at < Signal.size(); at += Chunk)
        digits += receiver.Receive(Signal.data() + at, std::min(Chunk, Signal.size() - at));
    return digits;
}

// A key press framed by silence, as a line carries it.
std::vector<int16_t> KeyPress(const TTone& T, double LeadMs = 60)
{
    std::vector<int16_t> signal;
    AppendSilence(signal, LeadMs);
    AppendTone(signal, T);
    AppendSilence(signal, 100);
    return signal;
}

struct TCodecCase {
    const char* Name;
    std::function<IAudioCodecPtr()> Make;  // empty: linear audio
};

const TCodecCase kCodecs[] = {
    {"linear", {}},
    {"PCMU", [] { return std::make_shared<TCodecPCMU>(); }},
    {"PCMA", [] { return std::make_shared<TCodecPCMA>(); }},
    {"GSM", [] { return std::make_shared<TCodecGSM>(); }},
};

TEST(DtmfToneReceiver, EveryKeyAtEveryLevelThroughEachCodec)
{
    for (const TCodecCase& codec : kCodecs) {
        for (const char* key = kAllKeys; *key; ++key) {
            for (double dbm0 = -3; dbm0 >= -36; dbm0 -= 3) {
                const TTone tone{.Key = *key, .LowDbm0 = dbm0, .HighDbm0 = dbm0};
                EXPECT_EQ(Receive(Through(codec.Make, KeyPress(tone))), std::string(1, *key))
                    << codec.Name << ": " << Describe(tone);
            }
        }
    }
}

TEST(DtmfToneReceiver, TwistFromEightBelowToFourAbove)
{
    for (const TCodecCase& codec : kCodecs) {
        for (const char* key = kAllKeys; *key; ++key) {
            for (double lowDbm0 : {-6.0, -20.0, -28.0}) {
                for (double twist = -8; twist <= 4; twist += 1) {
                    const TTone tone{.Key = *key, .LowDbm0 = lowDbm0, .HighDbm0 = lowDbm0 + twist};
                    EXPECT_EQ(Receive(Through(codec.Make, KeyPress(tone))), std::string(1, *key))
                        << codec.Name << ": " << Describe(tone);
                }
            }
        }
    }
}

TEST(DtmfToneReceiver, FrequencyWithinOneAndAHalfPercentOnly)
{
    const double accepted[] = {-0.015, -0.01, 0, 0.01, 0.015};
    // Beyond 3.5 % in either tone the key must never be recognised, as far as the next
    // key's frequency and beyond (where a neighbouring key may be recognised instead).
    const double rejected[] = {-0.035, -0.04, -0.05, -0.06, 0.035, 0.04, 0.05, 0.06};
    for (const TCodecCase& codec : kCodecs) {
        for (const char* key = kAllKeys; *key; ++key) {
            for (double low : accepted) {
                for (double high : accepted) {
                    const TTone tone{.Key = *key, .LowDeviation = low, .HighDeviation = high};
                    EXPECT_EQ(Receive(Through(codec.Make, KeyPress(tone))), std::string(1, *key))
                        << codec.Name << ": " << Describe(tone);
                }
            }
            for (double off : rejected) {
                for (double level : {-6.0, -20.0}) {
                    for (const TTone& tone :
                         {TTone{.Key = *key, .LowDbm0 = level, .HighDbm0 = level, .LowDeviation = off},
                          TTone{.Key = *key, .LowDbm0 = level, .HighDbm0 = level, .HighDeviation = off}}) {
                        EXPECT_EQ(Receive(Through(codec.Make, KeyPress(tone))), "")
                            << codec.Name << ": " << Describe(tone);
                    }
                }
            }
        }
    }
}

TEST(DtmfToneReceiver, FortyMillisecondsIsAKeyTwentyIsNot)
{
    // Every alignment of the tone against the receiver's blocks and the frames. Not through
    // GSM: its coder needs a whole frame of steady tone, and the frames that hold a start or
    // an end come out with the tones' levels and phases scrambled, so a 40 ms tone keeps as
    // little as one clean 20 ms frame.
    for (const TCodecCase& codec : std::span(kCodecs, 3)) {
        for (int32_t lead = 0; lead < 2 * TDtmfToneReceiver::kBlockSamples; lead += 7) {
            for (const char key : {'1', '5', '#', 'D'}) {
                for (double level : {-3.0, -20.0}) {
                    const TTone longEnough{.Key = key, .LowDbm0 = level, .HighDbm0 = level, .Ms = 40};
                    const TTone tooShort{.Key = key, .LowDbm0 = level, .HighDbm0 = level, .Ms = 20};
                    EXPECT_EQ(Receive(Through(codec.Make, KeyPress(longEnough, 60 + lead / 8.0))), std::string(1, key))
                        << codec.Name << ": " << Describe(longEnough) << " after " << lead << " samples";
                    EXPECT_EQ(Receive(Through(codec.Make, KeyPress(tooShort, 60 + lead / 8.0))), "")
                        << codec.Name << ": " << Describe(tooShort) << " after " << lead << " samples";
                }
            }
        }
    }
}

TEST(DtmfToneReceiver, TenDigitsASecondAllArriveInOrder)
{
    for (const TCodecCase& codec : kCodecs) {
        for (double level : {-3.0, -20.0, -30.0}) {
            std::vector<int16_t> signal;
            const std::string dialled = std::string(kAllKeys) + "1122334455";
            for (char key : dialled) {
                AppendTone(signal, {.Key = key, .LowDbm0 = level, .HighDbm0 = level, .Ms = 50});
                AppendSilence(signal, 50);
            }
            EXPECT_EQ(Receive(Through(codec.Make, signal)), dialled) << codec.Name << " at " << level << " dBm0";
        }
    }
}

TEST(DtmfToneReceiver, KeysAtFifteenDecibelsAboveWhiteNoise)
{
    for (const TCodecCase& codec : kCodecs) {
        // GSM spoils the first frame of a tone (see above), so it gets longer key presses.
        const double toneMs = std::string(codec.Name) == "GSM" ? 100 : 50;
        for (double level : {-10.0, -20.0, -30.0}) {
            for (uint32_t seed = 1; seed <= 3; ++seed) {
                std::vector<int16_t> signal;
                AppendSilence(signal, 60);
                for (const char* key = kAllKeys; *key; ++key) {
                    AppendTone(signal, {.Key = *key, .LowDbm0 = level, .HighDbm0 = level, .Ms = toneMs});
                    AppendSilence(signal, 50);
                }
                // Both tones together are 3 dB above each of them.
                AddNoise(signal, level + 3 - 15, seed);
                EXPECT_EQ(Receive(Through(codec.Make, signal)), kAllKeys)
                    << codec.Name << " at " << level << " dBm0 per tone, seed " << seed;
            }
        }
    }
}

TEST(DtmfToneReceiver, AHeldKeyIsOneDigitAndAPauseMakesTwo)
{
    const struct {
        const char* Name;
        std::vector<TTone> Tones;  // each followed by its pause
        std::vector<double> PausesMs;
        std::string Digits;
    } cases[] = {
        {"held two seconds", {{.Key = '7', .Ms = 2000}}, {100}, "7"},
        {"same key twice", {{.Key = '7', .Ms = 80}, {.Key = '7', .Ms = 80}}, {60, 100}, "77"},
        {"another key straight after", {{.Key = '7', .Ms = 100}, {.Key = '8', .Ms = 100}}, {0, 100}, "78"},
    };
    for (const auto& c : cases) {
        std::vector<int16_t> signal;
        AppendSilence(signal, 40);
        for (size_t i = 0; i < c.Tones.size(); ++i) {
            AppendTone(signal, c.Tones[i]);
            AppendSilence(signal, c.PausesMs[i]);
        }
        for (const TCodecCase& codec : kCodecs)
            EXPECT_EQ(Receive(Through(codec.Make, signal)), c.Digits) << c.Name << ", " << codec.Name;
    }
}

TEST(DtmfToneReceiver, NotAKey)
{
    const double a = test::SineAmplitude(-10);
    const struct {
        const char* Name;
        std::function<double(double)> Wave;  // of the time in seconds
    } cases[] = {
        {"one low tone", [a](double t) { return a * std::sin(2 * std::numbers::pi * 770 * t); }},
        {"one high tone", [a](double t) { return a * std::sin(2 * std::numbers::pi * 1336 * t); }},
        {"two low tones",
         [a](double t) { return a * (std::sin(2 * std::numbers::pi * 770 * t) + std::sin(2 * std::numbers::pi * 852 * t)); }},
        {"a key with a third tone as loud",
         [a](double t) {
             return a * (std::sin(2 * std::numbers::pi * 770 * t) + std::sin(2 * std::numbers::pi * 1336 * t) +
                         std::sin(2 * std::numbers::pi * 400 * t));
         }},
        {"a key at -50 dBm0",
         [](double t) {
             const double quiet = test::SineAmplitude(-50);
             return quiet * (std::sin(2 * std::numbers::pi * 770 * t) + std::sin(2 * std::numbers::pi * 1336 * t));
         }},
        {"high group 16 dB below",
         [a](double t) {
             return a * (std::sin(2 * std::numbers::pi * 770 * t) + 0.16 * std::sin(2 * std::numbers::pi * 1336 * t));
         }},
        {"high group 9 dB above",
         [a](double t) {
             return a * (0.5 * std::sin(2 * std::numbers::pi * 770 * t) + 1.41 * std::sin(2 * std::numbers::pi * 1336 * t));
         }},
        {"full-scale square wave", [](double t) { return std::sin(2 * std::numbers::pi * 233 * t) < 0 ? -32768.0 : 32767.0; }},
    };
    for (const auto& c : cases) {
        std::vector<int16_t> signal(Samples(1000));
        for (size_t i = 0; i < signal.size(); ++i)
            signal[i] = static_cast<int16_t>(std::clamp(std::lround(c.Wave(i / kRate)), -32768L, 32767L));
        EXPECT_EQ(Receive(signal), "") << c.Name;
    }
}

TEST(DtmfToneReceiver, ChunkSizeDoesNotMatter)
{
    std::vector<int16_t> signal;
    for (const char* key = kAllKeys; *key; ++key) {
        AppendTone(signal, {.Key = *key, .Ms = 50});
        AppendSilence(signal, 50);
    }
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{101}, size_t{160}, size_t{1000}, signal.size()})
        EXPECT_EQ(Receive(signal, chunk), kAllKeys) << chunk << " samples at a time";
}

TEST(DtmfToneReceiver, ResetForgetsAKeyInProgress)
{
    std::vector<int16_t> signal;
    AppendTone(signal, {.Key = '9', .Ms = 60});
    TDtmfToneReceiver receiver;
    // One block of tone before the reset and one after make no key press.
    EXPECT_EQ(receiver.Receive(signal.data(), TDtmfToneReceiver::kBlockSamples), "");
    receiver.Reset();
    EXPECT_EQ(receiver.Receive(signal.data() + TDtmfToneReceiver::kBlockSamples, TDtmfToneReceiver::kBlockSamples), "");
    // After a reset a held key is new again.
    EXPECT_EQ(receiver.Receive(signal.data(), 3 * TDtmfToneReceiver::kBlockSamples), "9");
    receiver.Reset();
    EXPECT_EQ(receiver.Receive(signal.data(), 3 * TDtmfToneReceiver::kBlockSamples), "9");
}

}  // namespace
}  // namespace quorel
