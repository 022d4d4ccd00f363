// The PortAudio back end on a software sound device: ALSA file and null PCMs from a
// configuration the test writes. These PCMs run as fast as they are fed, so the tests
// check content and order, not pace. The configuration stands alone, so ALSA loads none
// of the machine's plugin modules.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "base/error.h"
#include "media/audio_portaudio.h"
#include "media/audio_portaudio_stream.h"
#include "media/wavedevice.h"
#include "support/audio.h"

namespace quorel {
namespace {

constexpr int16_t kCaptured = 1234;  // every sample of the capture file

class PortAudioTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // One folder per process: tests may run side by side.
        Dir = testing::TempDir() + "quorel_portaudio_test_" + std::to_string(getpid()) + "/";
        std::system(("mkdir -p " + Dir).c_str());
        std::vector<uint8_t> in(2 * 80000);
        for (size_t i = 0; i < in.size(); i += 2)
            PutLe16(in.data() + i, kCaptured);
        test::WriteBytes(Dir + "in.raw", in);
        std::ofstream conf(Dir + "asound.conf");
        for (const char* name : {"!default", "quorel_file"}) {
            conf << "pcm." << name << " {\n  type file\n  slave.pcm \"quorel_null\"\n  file \"" << Dir
                 << name + (name[0] == '!' ? 1 : 0) << ".raw\"\n  infile \"" << Dir
                 << "in.raw\"\n  format \"raw\"\n}\n";
        }
        conf << "pcm.quorel_null { type null }\n";
        conf.close();
        setenv("ALSA_CONFIG_PATH", (Dir + "asound.conf").c_str(), 1);
        TAudioSettings settings;
        settings.Backend = "portaudio";
        Backend = CreateAudioBackend(settings);
    }

    static void TearDownTestSuite()
    {
        Backend.reset();
        unsetenv("ALSA_CONFIG_PATH");
        std::system(("rm -rf " + Dir).c_str());
    }

    static int32_t Number(const std::vector<std::string>& names, const std::string& name)
    {
        const auto it = std::find(names.begin(), names.end(), name);
        return it == names.end() ? -2 : static_cast<int32_t>(it - names.begin());
    }

    // Writing more silence than the stream queues returns only once the device has taken
    // everything written before, so the stream can be closed without losing any of it.
    // (Polling the file instead would read a file that grows as fast as the machine runs.)
    static void FlushWithSilence(IWaveOut& out)
    {
        const std::vector<int16_t> silence(8 * kFrameSamples, 0);
        ASSERT_TRUE(out.Write(silence.data(), silence.size()));
    }

    static inline std::string Dir;
    static inline IAudioBackendPtr Backend;
};

TEST_F(PortAudioTest, ListsTheConfiguredDevices)
{
    EXPECT_EQ(Backend->GetName(), "portaudio");
    for (const auto& names : {Backend->GetCaptureDevices(), Backend->GetPlaybackDevices()}) {
        EXPECT_GE(Number(names, "quorel_file"), 0);
        EXPECT_GE(Number(names, "quorel_null"), 0);
    }
}

TEST_F(PortAudioTest, CapturesFromNumberedAndDefaultDevice)
{
    const int32_t ids[] = {Number(Backend->GetCaptureDevices(), "quorel_file"), kDefaultDevice};
    for (const int32_t id : ids) {
        auto in = Backend->OpenWaveIn(id, kCallRate);
        int16_t frame[kFrameSamples];
        for (int f = 0; f < 10; ++f) {
            ASSERT_TRUE(in->Read(frame, kFrameSamples)) << id;
            for (const int16_t v : frame)
                ASSERT_EQ(v, kCaptured) << "device " << id << " frame " << f;
        }
        in->Stop();
        EXPECT_FALSE(in->Read(frame, kFrameSamples));
    }
}

// Between our frames the device plays silence (it never waits), so the file holds the
// frames with gaps of zeros: all of them, in order.
TEST_F(PortAudioTest, PlaysEveryFrameInOrder)
{
    std::vector<int16_t> sent(20 * kFrameSamples);
    for (size_t i = 0; i < sent.size(); ++i)
        sent[i] = static_cast<int16_t>(i + 1);
    {
        auto out = Backend->OpenWaveOut(Number(Backend->GetPlaybackDevices(), "quorel_file"), kCallRate);
        for (size_t f = 0; f < 20; ++f)
            ASSERT_TRUE(out->Write(sent.data() + f * kFrameSamples, kFrameSamples));
        FlushWithSilence(*out);
    }
    const std::vector<uint8_t> bytes = test::ReadBytes(Dir + "quorel_file.raw");
    std::vector<int16_t> played;
    for (const int16_t v : test::Samples(bytes.data(), bytes.size()))
        if (v != 0)
            played.push_back(v);
    EXPECT_EQ(played, sent);
}

// A device that runs at another rate than the caller: the stream resamples both ways.
TEST_F(PortAudioTest, ResamplesForADeviceAtItsOwnRate)
{
    auto owner = std::make_shared<TPortAudioBackend>();
    PaDeviceIndex device = paNoDevice;
    for (PaDeviceIndex i = 0; i < Pa_GetDeviceCount(); ++i)
        if (std::string(Pa_GetDeviceInfo(i)->name) == "quorel_file")
            device = i;
    ASSERT_NE(device, paNoDevice);
    {
        TPortAudioStream in(owner, device, true, 1, 48000, kCallRate);
        int16_t frame[kFrameSamples];
        for (int f = 0; f < 10; ++f) {
            ASSERT_TRUE(in.Read(frame, kFrameSamples));
            if (f < 2)
                continue;  // the filter's start
            for (const int16_t v : frame)
                ASSERT_NEAR(v, kCaptured, 3) << "frame " << f;
        }
    }
    // A steady level with a tone on it never reaches 0, so the device's gaps of silence
    // can be told from the audio: six times as many samples come out as went in.
    std::vector<int16_t> sent(20 * kFrameSamples);
    for (size_t i = 0; i < sent.size(); ++i)
        sent[i] = static_cast<int16_t>(8000 + 3000 * std::sin(2 * M_PI * 600 * static_cast<double>(i) / 8000));
    {
        TPortAudioStream out(owner, device, false, 1, 48000, kCallRate);
        for (size_t f = 0; f < 20; ++f)
            ASSERT_TRUE(out.Write(sent.data() + f * kFrameSamples, kFrameSamples));
        FlushWithSilence(out);
    }
    const std::vector<uint8_t> bytes = test::ReadBytes(Dir + "quorel_file.raw");
    std::vector<int16_t> tone;  // the played samples without the gaps, level removed
    for (const int16_t v : test::Samples(bytes.data(), bytes.size()))
        if (v > 2000)
            tone.push_back(static_cast<int16_t>(v - 8000));
    EXPECT_LE(tone.size(), 6 * sent.size());
    EXPECT_GE(tone.size(), 6 * sent.size() - 48000 / 20);
    EXPECT_NEAR(test::ToneFrequency(tone, 500, tone.size() - 500, 48000), 600, 12);
}

TEST_F(PortAudioTest, OpenErrors)
{
    const auto captures = static_cast<int32_t>(Backend->GetCaptureDevices().size());
    try {
        Backend->OpenWaveIn(captures, kCallRate);
        ADD_FAILURE() << "device past the end opened";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), kErrBadDeviceId);
    }
    EXPECT_THROW(Backend->OpenWaveOut(0, 0), Error);
}

}  // namespace
}  // namespace quorel
