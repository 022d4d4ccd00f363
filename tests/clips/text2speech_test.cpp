// Spoken clips: call-format audio of plausible length; unknown voices and empty text give
// an empty clip without an error.
#include <gtest/gtest.h>

#include "clips/text2speech.h"
#include "clips/wavfiles.h"
#include "support/audio.h"

namespace quorel {
namespace {

TEST(TextToSpeech, SpeaksASentenceInCallFormat)
{
    ASSERT_FALSE(SpeechVoices().empty());
    TWavStream clip("Hello, this is a test of the phone.", 0);
    EXPECT_EQ(clip.GetPosition(), 0);
    const int32_t size = clip.GetSize();
    EXPECT_EQ(size % 2, 0);
    // 16000 bytes per second is 8000 samples of 2 bytes. An even size means whole samples only.
    const double seconds = size / 16000.0;
    EXPECT_GT(seconds, 1.0);
    EXPECT_LT(seconds, 6.0);

    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    clip.Read(bytes.data(), size);
    const std::vector<int16_t> s = test::Samples(bytes.data(), bytes.size());
    // An RMS above 300 shows the clip holds speech, not silence.
    EXPECT_GT(test::Rms(s, 0, s.size()), 300);
}

TEST(TextToSpeech, NothingToSayGivesEmptyClip)
{
    const auto voices = static_cast<int32_t>(SpeechVoices().size());
    struct TCase {
        const char* Text;
        int32_t Voice;
    } cases[] = {{"", 0}, {"Hello", voices}, {"Hello", -1}};
    for (const TCase& c : cases)
        EXPECT_EQ(TWavStream(c.Text, c.Voice).GetSize(), 0) << '"' << c.Text << "\" voice " << c.Voice;
}

TEST(TextToSpeech, OtherVoicesSpeakToo)
{
    const auto voices = static_cast<int32_t>(SpeechVoices().size());
    ASSERT_GT(voices, 1);
    // The last voice must produce more than 8000 bytes, that is more than half a second.
    EXPECT_GT(TWavStream("One two three", voices - 1).GetSize(), 8000);
}

}  // namespace
}  // namespace quorel
