// Playback threads: the 16-buffer budget, played in order into the device, returned as
// they finish, and silenced at once on destruction.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "media/audio_file.h"
#include "media/speaker.h"
#include "support/audio.h"

namespace quorel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Buffer n holds 1280 samples of value n + 1.
std::vector<uint8_t> Buffer(int n)
{
    std::vector<uint8_t> b(kSpeakerBufferBytes);
    for (size_t i = 0; i < b.size(); i += 2)
        PutLe16(b.data() + i, static_cast<uint16_t>(n + 1));
    return b;
}

bool WaitUntil(const std::function<bool()>& done)
{
    for (int i = 0; i < 1000; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Each buffer plays 160 ms, far longer than queueing 17 takes even on a loaded machine.
TEST(Speaker, SixteenBuffersQueueAndTheSeventeenthIsDropped)
{
    const std::string path = test::ScratchPath("out.wav");
    TSpeaker speaker(kDefaultDevice, std::make_shared<TFileAudioBackend>("", path, true));
    EXPECT_EQ(speaker.GetErrorText(), "");
    for (int n = 0; n < 16; ++n) {
        EXPECT_TRUE(speaker.BuffersAvailable()) << n;
        speaker.Play(Buffer(n).data(), kSpeakerBufferBytes);
    }
    EXPECT_FALSE(speaker.BuffersAvailable());
    speaker.Play(Buffer(99).data(), kSpeakerBufferBytes);  // dropped

    ASSERT_TRUE(WaitUntil([&] { return speaker.BuffersAvailable(); })) << "a played buffer comes back";
    ASSERT_TRUE(WaitUntil([&] { return test::PlayedSamples(path).size() >= 16 * 1280u; }));
    std::this_thread::sleep_for(200ms);
    const std::vector<int16_t> played = test::PlayedSamples(path);
    ASSERT_EQ(played.size(), 16 * 1280u) << "nothing more than the 16 buffers";
    for (size_t i = 0; i < played.size(); ++i)
        ASSERT_EQ(played[i], static_cast<int16_t>(i / 1280 + 1)) << "in order, sample " << i;
    EXPECT_TRUE(WaitUntil([&] {
        for (int n = 0; n < 16; ++n)
            if (!speaker.BuffersAvailable())
                return false;
        return true;
    }));
}

TEST(Speaker, DestroyingStopsQueuedAudioAtOnce)
{
    const std::string path = test::ScratchPath("out.wav");
    Clock::time_point stopped;
    {
        TSpeaker speaker(kDefaultDevice, std::make_shared<TFileAudioBackend>("", path, true));
        for (int n = 0; n < 16; ++n)  // 2.56 s of sound
            speaker.Play(Buffer(n).data(), kSpeakerBufferBytes);
        std::this_thread::sleep_for(100ms);
        stopped = Clock::now();
    }
    EXPECT_LT(Clock::now() - stopped, 1s);
    EXPECT_LT(test::PlayedSamples(path).size(), 16 * 1280u);
}

// Sizes that are not whole buffers: short frames play as they are, oversized ones are cut.
TEST(Speaker, PlaysWhatItIsGiven)
{
    const std::string path = test::ScratchPath("out.wav");
    TSpeaker speaker(0, std::make_shared<TFileAudioBackend>("", path, true));
    const std::vector<uint8_t> frame = Buffer(6);
    speaker.Play(frame.data(), 320);
    speaker.Play(frame.data(), 0);
    std::vector<uint8_t> big(4000, 0);
    speaker.Play(big.data(), static_cast<int32_t>(big.size()));
    ASSERT_TRUE(WaitUntil([&] { return test::PlayedSamples(path).size() >= 160u + 1280u; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(test::PlayedSamples(path).size(), 160u + 1280u);
}

// A device that cannot be opened is reported but the buffers still come back, so the
// call's receive path goes on.
TEST(Speaker, FailedDeviceStillReturnsBuffers)
{
    TSpeaker speaker(3, std::make_shared<TFileAudioBackend>("", "", true));
    EXPECT_EQ(speaker.GetErrorText(), kErrBadDeviceId);
    for (int n = 0; n < 20; ++n) {
        ASSERT_TRUE(WaitUntil([&] { return speaker.BuffersAvailable(); })) << n;
        speaker.Play(Buffer(n).data(), 320);
    }
}

}  // namespace
}  // namespace quorel
