// Capture threads: whole frames in order on one thread, every 20 ms, nothing lost; the
// device error texts; prompt stops.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "media/audio_file.h"
#include "media/audio_null.h"
#include "media/microphone.h"
#include "support/audio.h"
#include "support/wait.h"

namespace quorel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Collects frames from the capture thread and lets the test wait for a number of them.
class TFrameSink {
public:
    void Add(const int16_t* frame)
    {
        std::lock_guard lock(FLock);
        FSamples.insert(FSamples.end(), frame, frame + kFrameSamples);
        FThreads.insert(std::this_thread::get_id());
        ++FFrames;
        FChanged.notify_all();
    }

    bool WaitFor(size_t frames)
    {
        std::unique_lock lock(FLock);
        return FChanged.wait_for(lock, 20s, [&] { return FFrames >= frames; });
    }

    size_t Frames()
    {
        std::lock_guard lock(FLock);
        return FFrames;
    }
    std::vector<int16_t> Samples()
    {
        std::lock_guard lock(FLock);
        return FSamples;
    }
    std::set<std::thread::id> Threads()
    {
        std::lock_guard lock(FLock);
        return FThreads;
    }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    std::vector<int16_t> FSamples;
    std::set<std::thread::id> FThreads;
    size_t FFrames = 0;
};

TEST(MicrophoneThread, DeliversEveryFrameInOrderOnOneThreadAtRealTime)
{
    const std::string path = test::ScratchPath("in.wav");
    std::vector<int16_t> ramp(100 * kFrameSamples);
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<int16_t>(i);
    test::WriteBytes(path, test::CallWav(ramp));

    TFrameSink sink;
    const auto start = Clock::now();
    {
        TMicrophoneThread mic(
            kDefaultDevice, [&](int16_t* f) { sink.Add(f); }, std::make_shared<TFileAudioBackend>(path, "", false));
        ASSERT_TRUE(sink.WaitFor(30));
        EXPECT_GE(Clock::now() - start, 550ms) << "30 frames are 600 ms of sound";
        EXPECT_EQ(mic.GetErrorText(), "");
    }
    const std::vector<int16_t> got = sink.Samples();
    ASSERT_GE(got.size(), 30 * kFrameSamples);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), ramp.begin())) << "every sample, in order";
    EXPECT_EQ(sink.Threads().size(), 1u);
    EXPECT_NE(*sink.Threads().begin(), std::this_thread::get_id());
}

TEST(MicrophoneThread, StopsPromptlyAndDeliversNothingAfterwards)
{
    TFrameSink sink;
    const auto start = Clock::now();
    {
        TMicrophoneThread mic(
            0, [&](int16_t* f) { sink.Add(f); }, std::make_shared<TNullAudioBackend>());
        ASSERT_TRUE(sink.WaitFor(2));
    }
    EXPECT_LT(Clock::now() - start, 10s);
    const size_t frames = sink.Frames();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sink.Frames(), frames);
    {
        TMicrophoneThread quick(0, nullptr, std::make_shared<TNullAudioBackend>());
    }  // destroyed at once
}

// A frame handler that throws does not end capture.
TEST(MicrophoneThread, FailingHandlerKeepsCapturing)
{
    TFrameSink sink;
    TMicrophoneThread mic(
        0,
        [&](int16_t* f) {
            sink.Add(f);
            throw std::runtime_error("bad frame");
        },
        std::make_shared<TNullAudioBackend>());
    EXPECT_TRUE(sink.WaitFor(3));
}

TEST(Microphone, DeviceErrorsStayWithTheThread)
{
    TFrameSink sink;
    struct TCase {
        int64_t Id;
        const char* Error;
    } cases[] = {{5, kErrBadDeviceId}, {0x700000001LL, kErrBadDeviceId}};  // only the low 32 bits count
    for (const TCase& c : cases) {
        TMicrophone mic(c.Id, std::make_shared<TNullAudioBackend>());
        test::WaitUntil([&] { return !mic.GetErrorText().empty(); });
        EXPECT_EQ(mic.GetErrorText(), c.Error);
        EXPECT_EQ(mic.GetCall(), nullptr);
    }
    // The default device given as a 64-bit number with all low bits set.
    TMicrophone byDefault(0xFFFFFFFFLL, std::make_shared<TNullAudioBackend>());
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(byDefault.GetErrorText(), "");
}

// A device that cannot be opened is known to have failed once the thread is made, and
// silence takes its place in real time: the call's send path (RTP, DTMF, recording) runs on.
TEST(MicrophoneThread, AFailedDeviceIsReportedAtOnceAndCapturesSilence)
{
    TFrameSink sink;
    TMicrophoneThread mic(
        5, [&](int16_t* f) { sink.Add(f); }, std::make_shared<TNullAudioBackend>());
    EXPECT_EQ(mic.GetErrorText(), kErrBadDeviceId);
    ASSERT_TRUE(sink.WaitFor(3));
    for (const int16_t sample : sink.Samples())
        ASSERT_EQ(sample, 0);
}

// Counts the frames a microphone hands to its call.
class TFrameCounter : public IMediaCall {
public:
    void SendAudioFrame(int16_t*) override { ++Frames; }
    std::string GetCallID() override { return "counted"; }
    bool GetEnableAudioOut() override { return true; }
    bool GetEnableAudioIn() override { return true; }
    std::atomic<int> Frames{0};
};

// A call gets the frames while it is attached and none once detached (but the one that may
// be on its way); capture goes on meanwhile, so a call attached later gets frames at once.
TEST(Microphone, DetachedCallGetsNoFramesWhileCaptureGoesOn)
{
    TMicrophone mic(kDefaultDevice, std::make_shared<TNullAudioBackend>());
    const auto first = std::make_shared<TFrameCounter>();
    mic.SetCall(first);
    ASSERT_TRUE(test::WaitUntil([&] { return first->Frames >= 3; }));
    mic.SetCall(nullptr);
    const int detachedAt = first->Frames;
    std::this_thread::sleep_for(200ms);  // ten frames' time
    EXPECT_LE(first->Frames, detachedAt + 1);
    EXPECT_EQ(first.use_count(), 1) << "the microphone let go of the call";

    const auto second = std::make_shared<TFrameCounter>();
    mic.SetCall(second);
    EXPECT_TRUE(test::WaitUntil([&] { return second->Frames >= 3; }));
    EXPECT_EQ(mic.GetErrorText(), "");
}

}  // namespace
}  // namespace quorel
