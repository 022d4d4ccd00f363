// Playback threads: the 16-buffer budget, played in order into the device, returned as
// they finish, and silenced at once on destruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "media/audio_file.h"
#include "media/speaker.h"
#include "support/audio.h"
#include "support/wait.h"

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

using test::WaitUntil;

// Plays a marker buffer after what was queued and waits until it has been heard: the file
// then holds everything that played before it, in the order it played.
std::vector<int16_t> PlayedBeforeMarker(TSpeaker& speaker, const std::string& path)
{
    constexpr int16_t kMarker = 0x7A7A;
    std::vector<uint8_t> marker(320);
    for (size_t i = 0; i < marker.size(); i += 2)
        PutLe16(marker.data() + i, static_cast<uint16_t>(kMarker));
    EXPECT_TRUE(WaitUntil([&] { return speaker.BuffersAvailable(); }));
    speaker.Play(marker.data(), static_cast<int32_t>(marker.size()));
    std::vector<int16_t> played;
    size_t tail = 0;
    EXPECT_TRUE(WaitUntil([&] {
        played = test::PlayedSamples(path);
        tail = 0;
        while (tail < played.size() && played[played.size() - 1 - tail] == kMarker)
            ++tail;
        return tail == 160;
    }));
    played.resize(played.size() - tail);
    return played;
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
    const std::vector<int16_t> played = PlayedBeforeMarker(speaker, path);
    ASSERT_EQ(played.size(), 16 * 1280u) << "nothing more than the 16 buffers";
    for (size_t i = 0; i < played.size(); ++i)
        ASSERT_EQ(played[i], static_cast<int16_t>(i / 1280 + 1)) << "in order, sample " << i;
}

TEST(Speaker, DestroyingStopsQueuedAudioAtOnce)
{
    const std::string path = test::ScratchPath("out.wav");
    Clock::time_point stopped;
    {
        TSpeaker speaker(kDefaultDevice, std::make_shared<TFileAudioBackend>("", path, true));
        for (int n = 0; n < 16; ++n)  // 2.56 s of sound
            speaker.Play(Buffer(n).data(), kSpeakerBufferBytes);
        ASSERT_TRUE(WaitUntil([&] { return !test::PlayedSamples(path).empty(); })) << "playing";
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
    const std::vector<int16_t> played = PlayedBeforeMarker(speaker, path);
    ASSERT_EQ(played.size(), 160u + 1280u);
    EXPECT_TRUE(std::all_of(played.begin(), played.begin() + 160, [](int16_t v) { return v == 7; }));
    EXPECT_TRUE(std::all_of(played.begin() + 160, played.end(), [](int16_t v) { return v == 0; }));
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
