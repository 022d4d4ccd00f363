// The in-band DTMF receiver against generated key tones: the battery of every key at every
// level through each codec, twist, frequency deviation, duration, fast dialling and noise,
// then held keys, signals that are not keys, and how the audio is fed.
// Every failure prints the signal that was sent and the digits that came out.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

#include "media/dtmftones.h"
#include "support/audio.h"
#include "support/dtmfbattery.h"

namespace quorel {
namespace test {

void PrintTo(const TDtmfBatteryPart& Part, std::ostream* Out)
{
    *Out << Part.Name;
}

}  // namespace test

namespace {

using test::AppendSilence;
using test::AppendTone;
using test::kDtmfKeys;

// The digits the receiver reports for Signal fed in chunks of Chunk samples.
std::string Receive(const std::vector<int16_t>& Signal, size_t Chunk = kCodecFrameSamples)
{
    TDtmfToneReceiver receiver;
    std::string digits;
    for (size_t at = 0; at < Signal.size(); at += Chunk)
        digits += receiver.Receive(Signal.data() + at, std::min(Chunk, Signal.size() - at));
    return digits;
}

class DtmfBattery : public testing::TestWithParam<test::TDtmfBatteryPart> {};

TEST_P(DtmfBattery, EveryCase)
{
    for (const test::TDtmfCase& c : GetParam().Cases())
        EXPECT_EQ(Receive(c.Signal), c.Digits) << c.Description;
}

INSTANTIATE_TEST_SUITE_P(DtmfToneReceiver, DtmfBattery, testing::ValuesIn(test::DtmfBattery()),
                         [](const auto& c) { return std::string(c.param.Name); });

TEST(DtmfToneReceiver, AHeldKeyIsOneDigitAndAPauseMakesTwo)
{
    const struct {
        const char* Name;
        std::vector<test::TDtmfTone> Tones;  // each followed by its pause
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
        for (const test::TLineCodec& codec : test::LineCodecs())
            EXPECT_EQ(Receive(test::ThroughLine(codec, signal)), c.Digits) << c.Name << ", " << codec.Name;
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
         [a](double t) {
             return a * (std::sin(2 * std::numbers::pi * 770 * t) + std::sin(2 * std::numbers::pi * 852 * t));
         }},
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
             return a *
                    (0.5 * std::sin(2 * std::numbers::pi * 770 * t) + 1.41 * std::sin(2 * std::numbers::pi * 1336 * t));
         }},
        {"full-scale square wave",
         [](double t) { return std::sin(2 * std::numbers::pi * 233 * t) < 0 ? -32768.0 : 32767.0; }},
    };
    for (const auto& c : cases) {
        std::vector<int16_t> signal(test::MsSamples(1000));
        for (size_t i = 0; i < signal.size(); ++i)
            signal[i] = static_cast<int16_t>(
                std::clamp(std::lround(c.Wave(static_cast<double>(i) / test::kDtmfRate)), -32768L, 32767L));
        EXPECT_EQ(Receive(signal), "") << c.Name;
    }
}

TEST(DtmfToneReceiver, ChunkSizeDoesNotMatter)
{
    std::vector<int16_t> signal;
    for (const char* key = kDtmfKeys; *key; ++key) {
        AppendTone(signal, {.Key = *key, .Ms = 50});
        AppendSilence(signal, 50);
    }
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{101}, size_t{160}, size_t{1000}, signal.size()})
        EXPECT_EQ(Receive(signal, chunk), kDtmfKeys) << chunk << " samples at a time";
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
