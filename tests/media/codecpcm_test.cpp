// G.711 mu-law and A-law: known code values, every 16-bit input round-tripped, and the
// cut of payloads too long for one decoded frame.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <functional>
#include <vector>

#include "media/codecpcm.h"

namespace quorel {
namespace {

struct TLinearCode {
    int16_t Sample;
    uint8_t Code;
};

// The encoder table is read as sample in, expected code out. Nearby inputs share a step: 0 and 1
// both give 0xFF, and -1 and -5 both give 0x7E. The pair -31609 and -31608 marks the edge where
// the output moves from 0x02 to 0x01.
TEST(CodecPcm, MuLawEncodesKnownValues)
{
    const TLinearCode cases[] = {
        {0, 0xFF},
        {1, 0xFF},
        {-1, 0x7E},
        {-5, 0x7E},
        {1000, 0xCE},
        {-1000, 0x4E},
        {32767, 0x80},
        // The all-zero code is never sent: the loudest negative step goes out as 0x02.
        {-32768, 0x02},
        {-31609, 0x02},
        {-31608, 0x01},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LinearToMuLaw(c.Sample), c.Code) << "sample " << c.Sample;
}

// Decoding does not invert the encode table: 0xCE, the code for 1000, expands to 988. Both 0xFF
// and 0x7F expand to 0. Code 0x00, which the encoder never produces, still decodes to -32124.
TEST(CodecPcm, MuLawDecodesKnownValues)
{
    const TLinearCode cases[] = {
        {0, 0xFF}, {-32124, 0x00}, {32124, 0x80}, {988, 0xCE}, {-8, 0x7E}, {0, 0x7F}, {-30076, 0x02},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MuLawToLinear(c.Code), c.Sample) << "code " << int(c.Code);
}

TEST(CodecPcm, ALawKnownValues)
{
    // A-law is quantised through mu-law: 0xD5 is heard at mu-law 0xFE, i.e. 8.
    const TLinearCode encodes[] = {{0, 0xD5}, {1000, 0xFA}, {-1000, 0x7A}};
    for (const auto& c : encodes)
        EXPECT_EQ(LinearToALaw(c.Sample), c.Code) << "sample " << c.Sample;
    const TLinearCode decodes[] = {{8, 0xD5}, {-8, 0x55}, {988, 0xFA}, {-988, 0x7A}};
    for (const auto& c : decodes)
        EXPECT_EQ(ALawToLinear(c.Code), c.Sample) << "code " << int(c.Code);
}

// One row per G.711 variant: the factory, the payload type the codec must report, and the code an
// all-zero frame must produce. Expand and Compress are the per-sample functions that the frame
// codec must match code for code.
struct TPcmCodecCase {
    const char* Name;
    std::function<IAudioCodecPtr()> Make;
    int32_t PayloadType;
    uint8_t SilenceCode;
    int16_t (*Expand)(uint8_t);
    uint8_t (*Compress)(int16_t);
    // Inputs below this leave the staircase (mu-law sends its loudest negative code as
    // 0x02).
    int32_t LowestRegular;
};

// gtest finds this overload through the argument type, so failure messages show the case by Name
// rather than as raw bytes.
void PrintTo(const TPcmCodecCase& Case, std::ostream* Out)
{
    *Out << Case.Name;
}

class PcmCodec : public testing::TestWithParam<TPcmCodecCase> {};

TEST_P(PcmCodec, DescribesItself)
{
    IAudioCodecPtr codec = GetParam().Make();
    EXPECT_EQ(codec->GetFrameSize(), 160);
    EXPECT_EQ(codec->GetPayloadType(), GetParam().PayloadType);
}

// The loop walks the whole 16-bit range in 160-sample frames. The last base is 32672, so that
// frame holds 32672..32767 followed by 64 samples clamped to 32767. Decode must return 320 bytes,
// two per code.
TEST_P(PcmCodec, FramesMatchSingleValuesForEveryInput)
{
    IAudioCodecPtr codec = GetParam().Make();
    std::array<int16_t, 160> pcm{};
    std::array<uint8_t, kCodecMaxPayloadBytes> payload{};
    std::array<int16_t, kCodecMaxPcmBytes / 2> decoded{};
    for (int32_t base = -32768; base <= 32767; base += 160) {
        for (int32_t i = 0; i < 160; ++i)
            pcm[i] = static_cast<int16_t>(std::min(base + i, 32767));
        ASSERT_EQ(codec->Encode(pcm.data(), payload.data()), 160);
        for (int32_t i = 0; i < 160; ++i)
            ASSERT_EQ(payload[i], GetParam().Compress(pcm[i])) << "sample " << pcm[i];
        ASSERT_EQ(codec->Decode(payload.data(), decoded.data(), 160), 320);
        for (int32_t i = 0; i < 160; ++i)
            ASSERT_EQ(decoded[i], GetParam().Expand(payload[i])) << "code " << int(payload[i]);
    }
}

// Inputs below LowestRegular are skipped, and previous is not updated for them. For the rest, the
// decoded value may never fall as x rises. Example: 1000 encodes to 0xCE and decodes to 988, an
// error of 12, within 1000/16+16 = 78.
TEST_P(PcmCodec, RoundTripErrorIsBoundedAndMonotonic)
{
    const auto& p = GetParam();
    int32_t previous = -32768;
    for (int32_t x = -32768; x <= 32767; ++x) {
        const int32_t y = p.Expand(p.Compress(static_cast<int16_t>(x)));
        if (x < p.LowestRegular)
            continue;
        // Four mantissa bits: the error stays within a sixteenth of the magnitude.
        if (std::abs(x) <= 32635) {
            ASSERT_LE(std::abs(y - x), std::abs(x) / 16 + 16) << "sample " << x << " -> " << y;
        }
        ASSERT_GE(y, previous) << "sample " << x;
        previous = y;
    }
}

// The level of every code must come back unchanged through compress and expand. For PCMU, the only
// level below -31608 is that of 0x00 (-32124). For PCMA, LowestRegular is -32768, so no code is
// skipped.
TEST_P(PcmCodec, EveryLevelReencodesToItself)
{
    const auto& p = GetParam();
    for (int32_t code = 0; code < 256; ++code) {
        const int16_t level = p.Expand(static_cast<uint8_t>(code));
        if (level < p.LowestRegular)
            continue;  // mu-law 0x00 is never sent
        EXPECT_EQ(p.Expand(p.Compress(level)), level) << "code " << code;
    }
}

TEST_P(PcmCodec, SilenceFrame)
{
    IAudioCodecPtr codec = GetParam().Make();
    std::array<int16_t, 160> pcm{};
    std::array<uint8_t, kCodecMaxPayloadBytes> payload{};
    ASSERT_EQ(codec->Encode(pcm.data(), payload.data()), 160);
    for (int32_t i = 0; i < 160; ++i)
        EXPECT_EQ(payload[i], GetParam().SilenceCode);
}

// Decode gives two bytes per payload byte, 0 for sizes of zero or below, and stops at 512 codes
// (1024 bytes). So 513 and 2000 both give 1024. The 0x80 placed at index 511 proves that the last
// code that fits was decoded, while the 0x00 at 512 must not be decoded.
TEST_P(PcmCodec, DecodeLengthFollowsPayloadAndIsCut)
{
    IAudioCodecPtr codec = GetParam().Make();
    std::vector<uint8_t> payload(2000, GetParam().SilenceCode);
    payload[511] = 0x80;  // last byte that still fits
    payload[512] = 0x00;  // first byte that does not
    const struct {
        int32_t Size;
        int32_t Expected;
    } cases[] = {{0, 0}, {-5, 0}, {1, 2}, {80, 160}, {160, 320}, {512, 1024}, {513, 1024}, {2000, 1024}};
    for (const auto& c : cases) {
        // Exactly the documented room, with a guard behind it that must stay untouched.
        std::vector<int16_t> pcm(kCodecMaxPcmBytes / 2 + 8, 0x5A5A);
        EXPECT_EQ(codec->Decode(payload.data(), pcm.data(), c.Size), c.Expected) << "size " << c.Size;
        for (size_t i = kCodecMaxPcmBytes / 2; i < pcm.size(); ++i)
            ASSERT_EQ(pcm[i], 0x5A5A) << "size " << c.Size << " wrote past the frame";
        if (c.Size >= 512) {
            EXPECT_EQ(pcm[511], GetParam().Expand(0x80));
        }
    }
}

// Suffixes come from Name, so instances read G711/PcmCodec.<test>/PCMU and /PCMA.
INSTANTIATE_TEST_SUITE_P(G711, PcmCodec,
                         testing::Values(TPcmCodecCase{"PCMU", [] { return std::make_shared<TCodecPCMU>(); }, 0, 0xFF,
                                                       MuLawToLinear, LinearToMuLaw, -31608},
                                         TPcmCodecCase{"PCMA", [] { return std::make_shared<TCodecPCMA>(); }, 8, 0xD5,
                                                       ALawToLinear, LinearToALaw, -32768}),
                         [](const auto& c) { return std::string(c.param.Name); });

}  // namespace
}  // namespace quorel
