// GSM and Speex: a synthesised tone survives encoding and decoding with its frequency
// and a plausible level; GSM frames carry the 0xD signature and add no frame of delay.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <vector>

#include "media/codecgsm.h"
#include "media/codecspeex.h"
#include "support/audio.h"

namespace quorel {
namespace {

// Frames whole frames of a tone.
std::vector<int16_t> Tone(double Hz, double Amplitude, int32_t Frames)
{
    return test::Tone(Hz, Amplitude, static_cast<size_t>(Frames) * kCodecFrameSamples);
}

using test::Transcode;

struct TLossyCodec {
    const char* Name;
    std::function<IAudioCodecPtr()> Make;
};

void PrintTo(const TLossyCodec& Codec, std::ostream* Out)
{
    *Out << Codec.Name;
}

class LossyCodec : public testing::TestWithParam<TLossyCodec> {};

TEST_P(LossyCodec, ToneKeepsFrequencyAndLevel)
{
    constexpr int32_t kFrames = 50;
    constexpr int32_t kSettleFrames = 5;  // the coders' filters start from silence
    for (double hz : {440.0, 1000.0, 2500.0}) {
        IAudioCodecPtr codec = GetParam().Make();
        const std::vector<int16_t> input = Tone(hz, 8000, kFrames);
        const std::vector<int16_t> decoded = Transcode(*codec, input);
        ASSERT_EQ(decoded.size(), input.size());
        const std::vector<int16_t> settled(decoded.begin() + kSettleFrames * kCodecFrameSamples, decoded.end());

        double peakHz = 0, peakPower = 0;
        for (double f = 100; f < 4000; f += 10) {
            const double p = test::Power(settled, 0, settled.size(), f, 8000);
            if (p > peakPower) {
                peakPower = p;
                peakHz = f;
            }
        }
        EXPECT_NEAR(peakHz, hz, 20) << "tone at " << hz << " Hz";
        const double level = test::Rms(settled, 0, settled.size()) / (8000 / std::sqrt(2.0));
        EXPECT_GT(level, 0.5) << "tone at " << hz << " Hz";
        EXPECT_LT(level, 1.5) << "tone at " << hz << " Hz";
    }
}

TEST_P(LossyCodec, DecodesAnyPayloadSizeWithinTheFrame)
{
    IAudioCodecPtr codec = GetParam().Make();
    std::vector<uint8_t> payload(5000);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<uint8_t>(i * 37 + 11);
    for (int32_t size : {-1, 0, 1, 20, 32, 33, 34, 66, 100, 1024, 5000}) {
        // Exactly the documented room, with a guard behind it that must stay untouched.
        std::vector<int16_t> pcm(kCodecMaxPcmBytes / 2 + 8, 0x5A5A);
        const int32_t bytes = codec->Decode(payload.data(), pcm.data(), size);
        EXPECT_GT(bytes, 0) << "size " << size;
        EXPECT_LE(bytes, kCodecMaxPcmBytes) << "size " << size;
        EXPECT_EQ(bytes % kCodecFrameBytes, 0) << "size " << size;
        for (size_t i = kCodecMaxPcmBytes / 2; i < pcm.size(); ++i)
            ASSERT_EQ(pcm[i], 0x5A5A) << "size " << size << " wrote past the frame";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, LossyCodec,
    testing::Values(TLossyCodec{"GSM", [] { return std::make_shared<TCodecGSM>(); }},
                    TLossyCodec{"Speex",
                                [] { return std::make_shared<TCodecSpeex>(TSpeexLibrary::Load("libspeex.so.1")); }}),
    [](const auto& c) { return std::string(c.param.Name); });

TEST(CodecSpeex, LoudAudioClipsInsteadOfWrapping)
{
    // Near full scale the decoder overshoots the 16-bit range; a wrapped sample would show
    // as a jump across half the range between neighbours of this slowly varying signal.
    std::vector<int16_t> input(50 * kCodecFrameSamples);
    for (size_t i = 0; i < input.size(); ++i) {
        const double t = static_cast<double>(i) / 8000.0;
        input[i] = static_cast<int16_t>(26000 * std::sin(2 * std::numbers::pi * 200 * t) +
                                        6500 * std::sin(2 * std::numbers::pi * 600 * t));
    }
    TCodecSpeex codec(TSpeexLibrary::Load("libspeex.so.1"));
    const std::vector<int16_t> decoded = Transcode(codec, input);
    int32_t jumps = 0;
    for (size_t i = 5 * kCodecFrameSamples; i < decoded.size(); ++i)
        jumps += std::abs(decoded[i] - decoded[i - 1]) > 30000;
    EXPECT_EQ(jumps, 0);
}

TEST(CodecGsm, EveryPayloadIsOneSignedFrame)
{
    TCodecGSM codec;
    std::vector<std::vector<uint8_t>> payloads;
    Transcode(codec, Tone(700, 12000, 10), &payloads);
    ASSERT_EQ(payloads.size(), 10u);
    for (size_t i = 0; i < payloads.size(); ++i) {
        EXPECT_EQ(payloads[i].size(), 33u) << "payload " << i;
        EXPECT_EQ(payloads[i][0] >> 4, 0xD) << "payload " << i;
    }
}

TEST(CodecGsm, AddsNoFrameOfDelay)
{
    // Two frames of tone, two of silence, repeated: the tone must come back in the frames
    // that carried it, not one frame later.
    std::vector<int16_t> input = Tone(1000, 10000, 16);
    for (int32_t frame = 0; frame < 16; ++frame) {
        if (frame % 4 >= 2)
            std::fill_n(input.begin() + frame * kCodecFrameSamples, kCodecFrameSamples, 0);
    }
    TCodecGSM codec;
    const std::vector<int16_t> decoded = Transcode(codec, input);
    for (int32_t frame = 4; frame < 16; frame += 4) {
        const size_t at = frame * kCodecFrameSamples;
        const double onset = test::Rms(decoded, at, at + kCodecFrameSamples);
        const double after = test::Rms(decoded, at + 2 * kCodecFrameSamples, at + 3 * kCodecFrameSamples);
        EXPECT_GT(onset, 2000) << "frame " << frame;
        EXPECT_GT(onset, 4 * after) << "frame " << frame;
    }
}

TEST(CodecGsm, DecodesWholeFramesOfAPayload)
{
    TCodecGSM encoder, decoder;
    const std::vector<int16_t> input = Tone(1000, 10000, 4);
    std::vector<uint8_t> payload(kCodecMaxPayloadBytes);
    for (int32_t f = 0; f < 4; ++f)
        encoder.Encode(input.data() + f * kCodecFrameSamples, payload.data() + f * 33);
    std::vector<uint8_t> badSignature(payload.begin(), payload.begin() + 33);
    badSignature[0] &= 0x0F;

    const struct {
        const uint8_t* Payload;
        int32_t Size;
        int32_t Bytes;
        bool Silent;
    } cases[] = {
        {payload.data(), 32, 320, true},  // shorter than a frame
        {badSignature.data(), 33, 320, true}, {payload.data(), 33, 320, false},
        {payload.data(), 66, 640, false},   // 40 ms in one packet
        {payload.data(), 80, 640, false},   // a trailing partial frame is ignored
        {payload.data(), 132, 960, false},  // only three frames fit
    };
    for (const auto& c : cases) {
        std::vector<int16_t> pcm(kCodecMaxPcmBytes / 2, 0x5A5A);
        ASSERT_EQ(decoder.Decode(c.Payload, pcm.data(), c.Size), c.Bytes) << "size " << c.Size;
        const double rms = test::Rms(pcm, 0, c.Bytes / 2);
        if (c.Silent) {
            EXPECT_EQ(rms, 0) << "size " << c.Size;
        } else {
            EXPECT_GT(rms, 1000) << "size " << c.Size;
        }
    }
}

}  // namespace
}  // namespace quorel
