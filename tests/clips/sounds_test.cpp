// The built-in sounds: twelve DTMF key tones and the ring, in their exact formats.
#include <gtest/gtest.h>

#include "base/error.h"
#include "clips/clipints.h"
#include "clips/sounds.h"
#include "media/wavheader.h"
#include "support/audio.h"

namespace quorel {
namespace {

// Keys map to sound numbers 1 to 12 in the order of the cases table. Each sound is 8000 Hz mono
// 16-bit with 5600 data bytes, which is 2800 samples or 350 ms. The first 2400 samples (300 ms)
// hold the tone and the last 400 (50 ms) are silent.
TEST(Sounds, KeyTonesHaveTheirFrequenciesAndLayout)
{
    struct TCase {
        char Key;
        double Low, High;
    } cases[] = {{'1', 697, 1209}, {'2', 697, 1336}, {'3', 697, 1477}, {'4', 770, 1209},
                 {'5', 770, 1336}, {'6', 770, 1477}, {'7', 852, 1209}, {'8', 852, 1336},
                 {'9', 852, 1477}, {'0', 941, 1336}, {'*', 941, 1209}, {'#', 941, 1477}};
    // These are all eight DTMF frequencies, including 1633, which no key here uses. Every
    // frequency outside a key's pair must stay low.
    const double all[] = {697, 770, 852, 941, 1209, 1336, 1477, 1633};
    for (int32_t n = 1; n <= 12; ++n) {
        const TCase& c = cases[n - 1];
        EXPECT_EQ(ToneSoundForKey(c.Key), n);
        std::vector<uint8_t> wav = SoundResource(n);
        // The 5644 bytes are a 44-byte header followed by 5600 bytes of data.
        ASSERT_EQ(wav.size(), 5644u);
        TMemoryStream stream(wav);
        const TWavHeader h = ParseWavHeader(stream);
        EXPECT_EQ(h.FormatTag, kWaveFormatPcm);
        EXPECT_EQ(h.Channels, 1);
        EXPECT_EQ(h.SampleRate, 8000u);
        EXPECT_EQ(h.BitsPerSample, 16);
        EXPECT_EQ(h.DataPosition, 44u);
        EXPECT_EQ(h.DataSize, 5600u);

        const std::vector<int16_t> s = test::Samples(wav.data() + 44, 5600);
        EXPECT_EQ(s[0], 0) << "starts at phase 0";
        EXPECT_EQ(test::Rms(s, 2400, 2800), 0.0) << "ends with 50 ms of silence";
        for (double f : all) {
            // Power is measured over the tone part only (samples 0 to 2400). The key's two
            // frequencies must come out near 16171 and every other one below 1000.
            const double p = test::Power(s, 0, 2400, f, 8000);
            if (f == c.Low || f == c.High)
                EXPECT_NEAR(std::sqrt(p) * 2, 16171, 400) << c.Key << " " << f;
            else
                EXPECT_LT(std::sqrt(p) * 2, 1000) << c.Key << " " << f;
        }
    }
    // A key outside the twelve gives sound number 0.
    EXPECT_EQ(ToneSoundForKey('A'), 0);
}

// The ring is 22050 Hz mono 16-bit. Its 103322 data bytes are 51661 samples, about 2.34 s.
TEST(Sounds, RingIsTwoBurstsThenSilence)
{
    std::vector<uint8_t> wav = SoundResource(kRingSound);
    TMemoryStream stream(wav);
    const TWavHeader h = ParseWavHeader(stream);
    EXPECT_EQ(h.SampleRate, 22050u);
    EXPECT_EQ(h.Channels, 1);
    EXPECT_EQ(h.BitsPerSample, 16);
    EXPECT_EQ(h.DataSize, 103322u);
    EXPECT_EQ(std::string(wav.begin() + 36, wav.begin() + 40), "fact");

    const std::vector<int16_t> s = test::Samples(wav.data() + h.DataPosition, h.DataSize);
    // Converts seconds to a sample index, for example 0.5 s gives 11025.
    auto at = [](double sec) { return static_cast<size_t>(sec * 22050); };
    // The bursts are checked well inside their span and the gaps with margins of about 30 ms, so
    // edges and fades do not count.
    EXPECT_GT(test::Rms(s, at(0.02), at(0.43)), 5000);
    EXPECT_LT(test::Rms(s, at(0.46), at(0.54)), 1);
    EXPECT_GT(test::Rms(s, at(0.57), at(0.98)), 5000);
    EXPECT_LT(test::Rms(s, at(1.01), s.size()), 1);
}

TEST(Sounds, UnknownNumberIsAnError)
{
    // Numbers 0, 14 and -1 are not sounds and must throw Error.
    for (int32_t n : {0, 14, -1})
        EXPECT_THROW(SoundResource(n), Error) << n;
}

}  // namespace
}  // namespace quorel

namespace quorel {
namespace {

// The clip a key plays in band is the tone and its pause, nothing of the WAV header, and
// 17 frames of it go into a call.
TEST(Sounds, ToneClipPlaysTheToneNotTheHeader)
{
    // Building a std::string from the literal leaves out the terminating null, so exactly the
    // twelve keys are visited.
    for (char key : std::string("0123456789*#")) {
        const IWavFilePtr clip = ToneClip(key);
        ASSERT_TRUE(clip) << key;
        EXPECT_EQ(clip->GetSize(), 5600) << key;
        const std::vector<uint8_t> sound = SoundResource(ToneSoundForKey(key));
        std::vector<uint8_t> bytes(320);
        // 320 bytes are 160 samples, or 20 ms at 8000 Hz. The first frame must equal the sound's
        // bytes right after its 44-byte header.
        ASSERT_EQ(clip->Read(bytes.data(), 320), 320);
        EXPECT_EQ(bytes, std::vector<uint8_t>(sound.begin() + 44, sound.begin() + 44 + 320)) << key;
        clip->SetPosition(0);
        int32_t frames = 0;
        // 5600 / 320 = 17.5. After 17 frames the position is 5440, and 5440 + 320 > 5600 stops the
        // loop, so the 160-byte tail is never counted.
        while (clip->GetPosition() + 320 <= clip->GetSize() && clip->Read(bytes.data(), 320) == 320)
            ++frames;
        EXPECT_EQ(frames, 17) << key;
    }
    // Keys without a tone give an empty pointer, not an error.
    EXPECT_FALSE(ToneClip('A'));
    EXPECT_FALSE(ToneClip('x'));
}

}  // namespace
}  // namespace quorel
