// Streaming rate conversion as the sound devices use it: audio fed in frame-sized pieces
// comes out as long as the signal and at the same pitch.
#include <gtest/gtest.h>

#include <cmath>

#include "media/resampler.h"
#include "support/audio.h"

namespace quorel {
namespace {

TEST(AudioResampler, PiecewiseStreamKeepsLengthAndPitch)
{
    struct TCase {
        double In, Out;
        size_t Piece;  // input samples per call
    } cases[] = {{48000, 8000, 441}, {44100, 8000, 1024}, {8000, 48000, 160}, {8000, 22050, 1}};
    for (const TCase& c : cases) {
        const std::vector<int16_t> in = test::Tone(600, 10000, static_cast<size_t>(c.In), c.In);  // one second
        TResampler resampler(c.In, c.Out);
        std::vector<int16_t> out;
        for (size_t i = 0; i < in.size(); i += c.Piece)
            resampler.Process(in.data() + i, std::min(c.Piece, in.size() - i), out);
        resampler.Flush(out);
        EXPECT_NEAR(static_cast<double>(out.size()), c.Out, 2) << c.In << " -> " << c.Out;
        const auto margin = static_cast<size_t>(c.Out / 20);
        EXPECT_NEAR(test::ToneFrequency(out, margin, out.size() - margin, c.Out), 600, 6) << c.In << " -> " << c.Out;
        EXPECT_EQ(out, TResampler::Convert(in.data(), in.size(), c.In, c.Out)) << "same as in one go";
    }
}

}  // namespace
}  // namespace quorel
