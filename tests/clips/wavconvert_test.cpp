// WAV files made by sox in the usual codings become call-format clips of the right length
// with their tone intact; what cannot be read is refused with a clear error.
#include <gtest/gtest.h>

#include "base/error.h"
#include "clips/wavconvert.h"
#include "clips/wavfiles.h"
#include "media/wavheader.h"
#include "support/audio.h"

namespace quorel {
namespace {

using test::ReadBytes;
using test::Samples;
using test::ScratchPath;
using test::Sox;

struct TSoxCase {
    const char* Name;
    const char* Format;  // sox output options
    uint32_t Rate;
    double Slack = 3;  // samples the length may differ from 1.25 s
};

class WavConvertTest : public testing::TestWithParam<TSoxCase> {};

// 1.25 s: two whole half-second steps and a quarter-second remainder.
TEST_P(WavConvertTest, ToneKeepsLengthAndFrequency)
{
    const TSoxCase& c = GetParam();
    const std::string path = ScratchPath("tone.wav");
    Sox("-n -r " + std::to_string(c.Rate) + " " + c.Format + " " + path + " synth 1.25 sine 1000 gain -3");

    TMemoryStream source(ReadBytes(path));
    const TWavHeader h = ParseWavHeader(source);
    ASSERT_GT(h.DataSize, 0u);
    TMemoryStream pcm;
    ConvertToPcm(source, pcm, 16, 8000);

    EXPECT_EQ(pcm.Position(), 0u);
    EXPECT_EQ(source.Position(), 0u);
    const std::vector<int16_t> s = Samples(pcm.Data(), pcm.Size());
    EXPECT_EQ(pcm.Size() % 2, 0u);
    EXPECT_NEAR(static_cast<double>(s.size()), 10000.0, c.Slack);
    EXPECT_NEAR(test::ToneFrequency(s, 400, 9600, 8000), 1000.0, 10.0);
    EXPECT_GT(test::Rms(s, 400, 9600), 10000.0);  // about -3 dB of full scale: not garbage, not silence
    EXPECT_LT(test::Rms(s, 400, 9600), 26000.0);
}

INSTANTIATE_TEST_SUITE_P(Codings, WavConvertTest,
                         testing::Values(TSoxCase{"Pcm8Unsigned11025", "-c 1 -b 8 -e unsigned-integer", 11025},
                                         TSoxCase{"Pcm16Stereo44100", "-c 2 -b 16 -e signed-integer", 44100},
                                         TSoxCase{"Pcm24Mono48000", "-c 1 -b 24 -e signed-integer", 48000},
                                         TSoxCase{"Pcm24StereoExtensible", "-c 2 -b 24 -e signed-integer", 96000},
                                         TSoxCase{"Pcm32Mono16000", "-c 1 -b 32 -e signed-integer", 16000},
                                         TSoxCase{"Float32Stereo22050", "-c 2 -b 32 -e floating-point", 22050},
                                         TSoxCase{"Float64Mono8000", "-c 1 -b 64 -e floating-point", 8000},
                                         TSoxCase{"ALaw8000", "-c 1 -e a-law", 8000},
                                         TSoxCase{"MuLaw8000", "-c 1 -e u-law", 8000},
                                         TSoxCase{"MuLawStereo16000", "-c 2 -e u-law", 16000},
                                         TSoxCase{"Gsm8000", "-c 1 -e gsm-full-rate", 8000, 320}),  // whole blocks
                         [](const testing::TestParamInfo<TSoxCase>& c) { return std::string(c.param.Name); });

TEST(WavConvert, CallFormatIsCopiedByteForByte)
{
    const std::string path = ScratchPath("call.wav");
    Sox("-n -r 8000 -c 1 -b 16 -e signed-integer " + path + " synth 0.3 noise");
    TMemoryStream source(ReadBytes(path));
    const TWavHeader h = ParseWavHeader(source);
    TMemoryStream pcm;
    ConvertToPcm(source, pcm, 16, 8000);
    ASSERT_EQ(pcm.Size(), h.DataSize);
    EXPECT_TRUE(std::equal(pcm.Bytes().begin(), pcm.Bytes().end(), source.Bytes().begin() + h.DataPosition));
}

// The last partial half second is converted in proportion, halves rounded to even.
TEST(WavConvert, ConvertedLengthFollowsHalfSecondSteps)
{
    struct TCase {
        size_t In;
        uint32_t InRate, OutRate;
        size_t Out;
    } cases[] = {
        {11025, 11025, 8000, 8001},  // two whole steps of 5512, one sample left: 0.73 -> 1
        {5512, 11025, 8000, 4000},   // one whole step
        {2756, 11025, 8000, 2000},   // 2756 * 4000 / 5512 = 2000
        {1, 16000, 8000, 0},         // 0.5 rounds to even 0
        {3, 16000, 8000, 2},         // 1.5 rounds to even 2
        {22050, 22050, 22050, 22050}, {0, 44100, 8000, 0},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(ConvertedLength(c.In, c.InRate, c.OutRate), c.Out) << c.In << " at " << c.InRate;
}

// A hand-made file: an odd-sized LIST chunk with its pad byte before the data, and a data
// chunk that claims more bytes than the file holds.
TEST(WavConvert, PadBytesAndShortDataChunk)
{
    std::vector<uint8_t> wav = MakePcmWavHeader(8000, 0);
    const std::vector<uint8_t> list = {'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c', 0};
    wav.insert(wav.begin() + 36, list.begin(), list.end());
    PutLe32(wav.data() + wav.size() - 4, 1000000);  // data size lies
    for (int v : {100, -200, 300, -400})
        wav.insert(wav.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});

    TMemoryStream source(wav);
    const TWavHeader h = ParseWavHeader(source);
    EXPECT_EQ(h.DataPosition, 56u);
    EXPECT_EQ(h.DataSize, 8u);
    TMemoryStream pcm;
    ConvertToPcm(source, pcm, 16, 8000);
    EXPECT_EQ(Samples(pcm.Data(), pcm.Size()), (std::vector<int16_t>{100, -200, 300, -400}));
}

TEST(WavConvert, NoDataChunkGivesEmptyClip)
{
    std::vector<uint8_t> wav = MakePcmWavHeader(8000, 0);
    wav.resize(36);  // RIFF header and "fmt " only
    TMemoryStream source(wav);
    EXPECT_EQ(ParseWavHeader(source).DataSize, 0u);
    TMemoryStream pcm;
    ConvertToPcm(source, pcm, 16, 8000);
    EXPECT_EQ(pcm.Size(), 0u);
}

TEST(WavConvert, UnreadableAudioIsRefusedWithItsReason)
{
    const std::string adpcm = ScratchPath("adpcm.wav");
    Sox("-n -r 8000 -c 1 -e ms-adpcm " + adpcm + " synth 0.2 sine 500");
    std::vector<uint8_t> noFormat = MakePcmWavHeader(8000, 4);
    noFormat.erase(noFormat.begin() + 12, noFormat.begin() + 36);
    noFormat.insert(noFormat.end(), 4, 0);
    std::vector<uint8_t> zeroRate = MakePcmWavHeader(0, 4);
    zeroRate.insert(zeroRate.end(), 4, 0);
    std::vector<uint8_t> float16 = MakePcmWavHeader(8000, 4);
    PutLe16(float16.data() + 20, kWaveFormatFloat);  // float of 16 bits does not exist
    float16.insert(float16.end(), 4, 0);

    struct TCase {
        const char* Name;
        std::vector<uint8_t> Bytes;
        const char* Error;
    } cases[] = {
        {"text", {'h', 'e', 'l', 'l', 'o'}, "Not a WAV file"},
        {"adpcm", ReadBytes(adpcm), "Unsupported WAV audio format (format tag 2)"},
        {"no fmt", noFormat, "WAV file has no format chunk"},
        {"rate 0", zeroRate, "Unsupported WAV sample rate (0 Hz)"},
        {"float16", float16, "Unsupported WAV sample size (16 bits)"},
    };
    for (TCase& c : cases) {
        TMemoryStream source(c.Bytes);
        TMemoryStream pcm;
        try {
            ConvertToPcm(source, pcm, 16, 8000);
            ADD_FAILURE() << c.Name << " was accepted";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), c.Error) << c.Name;
        }
        EXPECT_EQ(pcm.Size(), 0u) << c.Name;
    }
}

// The ring converts its sound to 22050 Hz: resampling upwards keeps the tone too.
TEST(WavConvert, UpsamplesForTheRing)
{
    const std::string path = ScratchPath("up.wav");
    Sox("-n -r 8000 -c 1 -b 16 " + path + " synth 1 sine 700");
    TMemoryStream source(ReadBytes(path));
    TMemoryStream pcm;
    ConvertToPcm(source, pcm, 16, 22050);
    const std::vector<int16_t> s = Samples(pcm.Data(), pcm.Size());
    EXPECT_EQ(s.size(), 22050u);
    EXPECT_NEAR(test::ToneFrequency(s, 1000, 21000, 22050), 700.0, 7.0);
}

}  // namespace
}  // namespace quorel
