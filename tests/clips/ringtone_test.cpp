// The ring through the file back end: it loops its sound without a gap and falls silent
// the moment it is destroyed.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "clips/ringtone.h"
#include "clips/sounds.h"
#include "clips/wavconvert.h"
#include "media/audio_file.h"
#include "support/audio.h"
#include "support/wait.h"

namespace quorel {
namespace {

using namespace std::chrono_literals;

constexpr size_t kBuffer = 2205;  // samples in one 100 ms ring buffer

// Waits until the file holds Count samples.
bool WaitForSamples(const std::string& path, size_t count)
{
    return test::WaitUntil([&] { return test::PlayedSamples(path).size() >= count; }, 20s);
}

TEST(RingThread, LoopsTheFirst23BuffersOfTheSound)
{
    const std::string out = test::ScratchPath("ring.wav");
    auto backend = std::make_shared<TFileAudioBackend>("", out, true);
    TMemoryStream source(SoundResource(kRingSound));
    TMemoryStream sound;
    ConvertToPcm(source, sound, 16, 22050);
    const std::vector<int16_t> expected = test::Samples(sound.Data(), 23 * kBuffer * 2);
    {
        TRingThread ring(kRingSound, kDefaultDevice, backend);
        ASSERT_TRUE(WaitForSamples(out, 25 * kBuffer));
    }
    const std::vector<int16_t> played = test::PlayedSamples(out);
    ASSERT_GE(played.size(), 25 * kBuffer);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), played.begin())) << "first cycle";
    EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + 2 * kBuffer, played.begin() + 23 * kBuffer))
        << "the second cycle starts again at the beginning";
}

TEST(RingThread, DestroyedRightAwayLeavesNothingPlaying)
{
    const std::string out = test::ScratchPath("ring.wav");
    auto backend = std::make_shared<TFileAudioBackend>("", out, true);
    const auto start = std::chrono::steady_clock::now();
    {
        TRingThread ring(kRingSound, kDefaultDevice, backend);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "destruction does not wait for the sound";
    const size_t played = test::PlayedSamples(out).size();
    EXPECT_LE(played, kBuffer);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(test::PlayedSamples(out).size(), played) << "nothing plays after destruction";

    // A second ring right after the first starts afresh in the same file.
    {
        TRingThread ring(kRingSound, kDefaultDevice, backend);
    }
}

TEST(RingThread, SilentWhenTheSoundOrDeviceIsMissing)
{
    const std::string out = test::ScratchPath("ring.wav");
    auto backend = std::make_shared<TFileAudioBackend>("", out, true);
    {
        TRingThread ring(99, kDefaultDevice, backend);  // no such sound: silence
        ASSERT_TRUE(WaitForSamples(out, 2 * kBuffer));
    }
    const std::vector<int16_t> played = test::PlayedSamples(out);
    EXPECT_TRUE(std::all_of(played.begin(), played.end(), [](int16_t v) { return v == 0; }));

    TRingThread noDevice(kRingSound, 7, backend);  // out of range: nothing heard, no error
}

}  // namespace
}  // namespace quorel
