// G.711 frames against references that share nothing with the codec's tables:
// mu-law against the recommendation's decision and reconstruction levels, written out
// here from its segment table, and A-law against spandsp's G.711 (A-law is carried
// through mu-law and the recommendation's mu-law/A-law conversion). Every 16-bit
// input is encoded and every code decoded through the codecs' frame paths, so a single
// wrong table entry fails.
#include <gtest/gtest.h>

#include <spandsp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "media/codecpcm.h"

namespace quorel {
namespace {

// Mu-law on the 14-bit scale (full scale 8159): eight segments, each of sixteen equal
// intervals. Segment s starts at kSegmentStart[s] with intervals 2^(s+1) wide; the first
// interval of segment 0 is the half-open [-1, 1), so that 0 alone is coded as the
// lowest level. A level is the middle of its interval.
constexpr int32_t kSegmentStart[8] = {-1, 31, 95, 223, 479, 991, 2015, 4063};
constexpr int32_t kMuLawFullScale = 8159;

struct TMuStep {
    int32_t Segment;
    int32_t Interval;
};

TMuStep MuStepOf(int32_t Magnitude)
{
    if (Magnitude >= kMuLawFullScale)
        return {7, 15};
    int32_t s = 7;
    while (Magnitude < kSegmentStart[s])
        --s;
    return {s, (Magnitude - kSegmentStart[s]) / (2 << s)};
}

int32_t MuLevel(TMuStep Step)
{
    return kSegmentStart[Step.Segment] + Step.Interval * (2 << Step.Segment) + (1 << Step.Segment);
}

// The character on the line: the polarity bit set for positive values, the seven
// magnitude bits (segment, interval) inverted.
uint8_t MuCharacter(bool Negative, TMuStep Step)
{
    const int32_t magnitude = Step.Segment * 16 + Step.Interval;
    return static_cast<uint8_t>((Negative ? 0x00 : 0x80) | (0x7F - magnitude));
}

// The codec codes a 16-bit sample by its 14 most significant bits taken as a signed
// number (rounding towards minus infinity), then by sign and magnitude. The all-zero
// character is never sent; the loudest negative value goes out as 0x02 instead.
uint8_t ReferenceMuEncode(int32_t Sample)
{
    const int32_t top14 = static_cast<int32_t>(std::floor(Sample / 4.0));
    const uint8_t code = MuCharacter(top14 < 0, MuStepOf(std::abs(top14)));
    return code == 0x00 ? 0x02 : code;
}

// Levels are written back on the 16-bit scale.
int16_t ReferenceMuDecode(uint8_t Code)
{
    const int32_t magnitude = 0x7F - (Code & 0x7F);
    const int32_t level = 4 * MuLevel({magnitude / 16, magnitude % 16});
    return static_cast<int16_t>((Code & 0x80) ? level : -level);
}

TEST(G711Reference, MuLawLevelsFollowTheSegmentTable)
{
    // The recommendation's end points of the segments and its largest level.
    EXPECT_EQ(MuLevel({0, 0}), 0);
    EXPECT_EQ(MuLevel({0, 1}), 2);
    EXPECT_EQ(MuLevel({1, 0}), 33);
    EXPECT_EQ(MuLevel({7, 15}), 8031);
    EXPECT_EQ(kSegmentStart[7] + 16 * 256, 8159);
    // spandsp decodes mu-law by the same levels.
    for (int32_t code = 0; code < 256; ++code)
        ASSERT_EQ(ReferenceMuDecode(static_cast<uint8_t>(code)), ulaw_to_linear(static_cast<uint8_t>(code)))
            << "code " << code;
}

template <typename Codec>
std::vector<uint8_t> EncodeAllInputs()
{
    Codec codec;
    std::vector<uint8_t> out(65536 + 160);
    std::array<int16_t, 160> pcm{};
    for (int32_t base = 0; base < 65536; base += 160) {
        for (int32_t i = 0; i < 160; ++i)
            pcm[i] = static_cast<int16_t>(std::min(-32768 + base + i, 32767));
        EXPECT_EQ(codec.Encode(pcm.data(), out.data() + base), 160);
    }
    out.resize(65536);
    return out;
}

template <typename Codec>
std::array<int16_t, 256> DecodeAllCodes()
{
    Codec codec;
    std::array<uint8_t, 256> codes{};
    for (int32_t i = 0; i < 256; ++i)
        codes[i] = static_cast<uint8_t>(i);
    std::array<int16_t, 256> pcm{};
    EXPECT_EQ(codec.Decode(codes.data(), pcm.data(), 256), 512);
    return pcm;
}

TEST(G711Reference, MuLawFramesMatchTheRecommendationForEveryInputAndCode)
{
    const std::vector<uint8_t> encoded = EncodeAllInputs<TCodecPCMU>();
    for (int32_t x = -32768; x <= 32767; ++x) {
        ASSERT_EQ(encoded[x + 32768], ReferenceMuEncode(x)) << "sample " << x;
        ASSERT_EQ(LinearToMuLaw(static_cast<int16_t>(x)), ReferenceMuEncode(x)) << "sample " << x;
        // spandsp takes the magnitude before dropping the two low bits; for samples of
        // either sign that are multiples of four the two orders agree.
        if (x >= 0 || x % 4 == 0) {
            ASSERT_EQ(encoded[x + 32768], linear_to_ulaw(x) == 0 ? 0x02 : linear_to_ulaw(x)) << "sample " << x;
        }
    }
    const std::array<int16_t, 256> decoded = DecodeAllCodes<TCodecPCMU>();
    for (int32_t code = 0; code < 256; ++code) {
        EXPECT_EQ(decoded[code], ReferenceMuDecode(static_cast<uint8_t>(code))) << "code " << code;
        EXPECT_EQ(MuLawToLinear(static_cast<uint8_t>(code)), ReferenceMuDecode(static_cast<uint8_t>(code)));
    }
}

// A-law is coded through mu-law: the sample's mu-law character (taken on the 16-bit
// scale, without the 14-bit truncation) converted by the recommendation's mu-law to
// A-law table; received A-law is converted to mu-law and expanded.
TEST(G711Reference, ALawFramesMatchSpandspForEveryInputAndCode)
{
    const std::vector<uint8_t> encoded = EncodeAllInputs<TCodecPCMA>();
    for (int32_t x = -32768; x <= 32767; ++x) {
        const uint8_t expected = ulaw_to_alaw(linear_to_ulaw(x));
        ASSERT_EQ(encoded[x + 32768], expected) << "sample " << x;
        ASSERT_EQ(LinearToALaw(static_cast<int16_t>(x)), expected) << "sample " << x;
    }
    const std::array<int16_t, 256> decoded = DecodeAllCodes<TCodecPCMA>();
    for (int32_t code = 0; code < 256; ++code) {
        const int16_t expected = ulaw_to_linear(alaw_to_ulaw(static_cast<uint8_t>(code)));
        EXPECT_EQ(decoded[code], expected) << "code " << code;
        EXPECT_EQ(ALawToLinear(static_cast<uint8_t>(code)), expected) << "code " << code;
    }
}

}  // namespace
}  // namespace quorel
