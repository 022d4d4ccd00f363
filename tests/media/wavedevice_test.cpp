// The null and file back ends: real-time pacing, order, prompt stops, device numbers, and
// the choice of back end.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/error.h"
#include "media/audio_file.h"
#include "media/audio_null.h"
#include "media/wavedevice.h"
#include "media/wavheader.h"
#include "support/audio.h"

namespace quorel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::CallWav;

// Sample i holds i + 1, so a value tells where it came from and no sample is 0; a 0 read back can
// only be silence. For example, Ramp(3) gives {1, 2, 3}.
std::vector<int16_t> Ramp(size_t count)
{
    std::vector<int16_t> s(count);
    for (size_t i = 0; i < count; ++i)
        s[i] = static_cast<int16_t>(i + 1);
    return s;
}

// Tests that loop over this run the same checks on the null back end and on a file back end that
// plays to the given path, with looping capture.
std::vector<IAudioBackendPtr> Backends(const std::string& out)
{
    return {std::make_shared<TNullAudioBackend>(), std::make_shared<TFileAudioBackend>("", out, true)};
}

// Frames come at the sound's rate: 25 frames take at least most of their 500 ms.
TEST(WaveDevice, CaptureAndPlaybackArePacedAtRealTime)
{
    for (const IAudioBackendPtr& backend : Backends(test::ScratchPath("out.wav"))) {
        auto in = backend->OpenWaveIn(kDefaultDevice, kCallRate);
        auto out = backend->OpenWaveOut(kDefaultDevice, kCallRate);
        int16_t frame[kFrameSamples];
        const auto start = Clock::now();
        for (int i = 0; i < 25; ++i)
            ASSERT_TRUE(in->Read(frame, kFrameSamples));
        // 25 frames at the sound's rate take 500 ms, and the bound of 450 ms leaves 50 ms of
        // slack; a back end that returned at once would fail here.
        EXPECT_GE(Clock::now() - start, 450ms) << backend->GetName();
        const auto played = Clock::now();
        for (int i = 0; i < 25; ++i)
            ASSERT_TRUE(out->Write(frame, kFrameSamples));
        EXPECT_GE(Clock::now() - played, 450ms) << backend->GetName();
    }
}

// A blocked Read or Write on either back end returns false as soon as Stop is called from another
// thread, and the device stays stopped.
TEST(WaveDevice, StopEndsABlockedReadOrWriteAtOnce)
{
    for (const IAudioBackendPtr& backend : Backends(test::ScratchPath("out.wav"))) {
        auto in = backend->OpenWaveIn(0, kCallRate);
        auto out = backend->OpenWaveOut(0, kCallRate);
        // A minute of samples keeps a paced Read or Write busy for about 60 s, so finishing within
        // the 10 s bound below proves Stop cut it short.
        std::vector<int16_t> minute(60 * kCallRate);
        // Both flags start true, so a false can only come from the calls' own results.
        bool read = true, written = true;
        const auto start = Clock::now();
        std::thread reader([&] { read = in->Read(minute.data(), minute.size()); });
        std::thread writer([&] { written = out->Write(minute.data(), minute.size()); });
        // The pause gives both threads time to be blocked inside Read and Write before Stop is
        // called.
        std::this_thread::sleep_for(50ms);
        in->Stop();
        out->Stop();
        reader.join();
        writer.join();
        EXPECT_FALSE(read);
        EXPECT_FALSE(written);
        EXPECT_LT(Clock::now() - start, 10s) << backend->GetName();
        int16_t frame[kFrameSamples];
        // A Read after Stop fails at once instead of pacing again.
        EXPECT_FALSE(in->Read(frame, kFrameSamples)) << "stays stopped";
    }
}

TEST(WaveDevice, DeviceNumbersAndRates)
{
    const IAudioBackendPtr backends[] = {std::make_shared<TNullAudioBackend>(),
                                         std::make_shared<TFileAudioBackend>("", "", true)};
    struct TCase {
        int32_t Id;
        uint32_t Rate;
        const char* Error;  // null when the open succeeds
    } cases[] = {{0, 8000, nullptr},          {-1, 22050, nullptr},  {1, 8000, kErrBadDeviceId},
                 {-2, 8000, kErrBadDeviceId}, {0, 0, kErrBadFormat}, {0, 10000000, kErrBadFormat}};
    for (const IAudioBackendPtr& backend : backends) {
        // Each back end lists exactly one capture device and one playback device.
        EXPECT_EQ(backend->GetCaptureDevices().size(), 1u);
        EXPECT_EQ(backend->GetPlaybackDevices().size(), 1u);
        for (const TCase& c : cases) {
            for (bool input : {true, false}) {
                try {
                    if (input)
                        backend->OpenWaveIn(c.Id, c.Rate);
                    else
                        backend->OpenWaveOut(c.Id, c.Rate);
                    // Reaching this line means the open succeeded, so the case must expect no
                    // error.
                    EXPECT_EQ(c.Error, nullptr) << backend->GetName() << " id " << c.Id << " rate " << c.Rate;
                } catch (const Error& e) {
                    // EXPECT_STREQ also fails when an open throws for a case whose Error is null.
                    EXPECT_STREQ(e.what(), c.Error) << backend->GetName() << " id " << c.Id << " rate " << c.Rate;
                }
            }
        }
    }
}

TEST(FileAudio, CaptureLoopsTheFileOrGoesOnWithSilence)
{
    const std::string path = test::ScratchPath("in.wav");
    test::WriteBytes(path, CallWav(Ramp(250)));  // not a whole number of frames
    for (bool loop : {true, false}) {
        TFileAudioBackend backend(path, "", loop);
        auto in = backend.OpenWaveIn(kDefaultDevice, kCallRate);
        std::vector<int16_t> got(4 * kFrameSamples);
        for (size_t f = 0; f < 4; ++f)
            ASSERT_TRUE(in->Read(got.data() + f * kFrameSamples, kFrameSamples));
        for (size_t i = 0; i < got.size(); ++i) {
            // When looping, sample 250 is 1 again and sample 251 is 2. When not looping, every
            // sample from index 250 on is 0.
            const int16_t expected = loop ? static_cast<int16_t>(i % 250 + 1) : (i < 250 ? int16_t(i + 1) : int16_t(0));
            ASSERT_EQ(got[i], expected) << "sample " << i << (loop ? " looping" : " ending");
        }
    }
}

TEST(FileAudio, CaptureFileMustBeInCallFormat)
{
    const std::string wideband = test::ScratchPath("16k.wav");
    // Only the rate differs from the call format, and that alone is enough for the file to be
    // refused.
    test::WriteBytes(wideband, CallWav(Ramp(10), 16000));
    const std::string missing = test::ScratchPath("missing.wav");
    struct TCase {
        std::string File;
        std::string Error;
    } cases[] = {
        {wideband, "Capture file \"" + wideband + "\" is not a 16-bit mono PCM WAV file at 8000 Hz"},
        {missing, "Cannot open file \"" + missing + "\". No such file or directory"},
    };
    for (const TCase& c : cases) {
        TFileAudioBackend backend(c.File, "", true);
        try {
            backend.OpenWaveIn(0, kCallRate);
            // Reaching this line means the open did not throw.
            ADD_FAILURE() << c.File;
        } catch (const Error& e) {
            EXPECT_EQ(e.what(), c.Error);
        }
    }
}

// The playback file is a complete WAV file at every moment; devices open at the same
// time write separate files.
TEST(FileAudio, PlaybackWritesWavFiles)
{
    const std::string path = test::ScratchPath("out.wav");
    // Dropping ".wav" (4 characters) and adding "-2.wav" gives the name for a second device open
    // at the same time, such as "out.wav" becoming "out-2.wav".
    const std::string second = path.substr(0, path.size() - 4) + "-2.wav";
    // The file is removed first so that one left by an earlier run cannot pass the checks below.
    std::remove(second.c_str());
    auto backend = std::make_shared<TFileAudioBackend>("", path, true);
    const std::vector<int16_t> ramp = Ramp(3 * kFrameSamples);
    {
        auto call = backend->OpenWaveOut(kDefaultDevice, kCallRate);
        // This device opens while the call device is still open, so it writes to the second file,
        // at 22050 Hz.
        auto ring = backend->OpenWaveOut(kDefaultDevice, kRingRate);
        for (size_t f = 0; f < 3; ++f)
            ASSERT_TRUE(call->Write(ramp.data() + f * kFrameSamples, kFrameSamples));
        ASSERT_TRUE(ring->Write(ramp.data(), 10));

        TMemoryStream file(test::ReadBytes(path));  // read while the device is open
        const TWavHeader h = ParseWavHeader(file);
        EXPECT_EQ(h.SampleRate, 8000u);
        EXPECT_EQ(h.Channels, 1);
        EXPECT_EQ(h.BitsPerSample, 16);
        // The size is in bytes, two per 16-bit sample, so three frames give 3 * kFrameSamples * 2
        // bytes.
        ASSERT_EQ(h.DataSize, ramp.size() * 2);
        EXPECT_EQ(test::Samples(file.Data() + h.DataPosition, h.DataSize), ramp);

        TMemoryStream ringFile(test::ReadBytes(second));
        const TWavHeader r = ParseWavHeader(ringFile);
        EXPECT_EQ(r.SampleRate, 22050u);
        // Ten samples of two bytes each give 20 bytes.
        EXPECT_EQ(r.DataSize, 20u);
    }
    // Both closed: the name is free again.
    auto again = backend->OpenWaveOut(0, kCallRate);
    // Opening again starts the file over rather than adding to the three frames already in it.
    ASSERT_TRUE(again->Write(ramp.data(), 1));
    // 46 bytes is a 44-byte WAV header plus one 2-byte sample.
    EXPECT_EQ(test::ReadBytes(path).size(), 46u);
}

// Appending, the devices opened one after the other (one a call) make one file of all
// their samples; a device at another rate, or open at the same time, writes a file of its own.
TEST(FileAudio, AppendedPlaybackKeepsEveryDevicesSamples)
{
    const std::string path = test::ScratchPath("all.wav");
    const std::string second = path.substr(0, path.size() - 4) + "-2.wav";
    std::remove(second.c_str());
    test::WriteBytes(path, CallWav(Ramp(7)));  // from an earlier run: started afresh
    // The fourth argument, absent in the test above, makes devices opened one after another add to
    // the same file.
    auto backend = std::make_shared<TFileAudioBackend>("", path, true, true);
    const std::vector<int16_t> ramp = Ramp(3 * kFrameSamples);
    // The lambda checks that nothing follows the data chunk, then returns the rate and the
    // samples.
    const auto samples = [](const std::string& File) {
        TMemoryStream file(test::ReadBytes(File));
        const TWavHeader h = ParseWavHeader(file);
        EXPECT_EQ(file.Size(), h.DataPosition + h.DataSize) << File;
        return std::make_pair(h.SampleRate, test::Samples(file.Data() + h.DataPosition, h.DataSize));
    };
    // Each device is destroyed at the end of its iteration, so the three calls follow one another
    // and together write the whole ramp in order.
    for (size_t call = 0; call < 3; ++call) {
        auto device = backend->OpenWaveOut(kDefaultDevice, kCallRate);
        ASSERT_TRUE(device->Write(ramp.data() + call * kFrameSamples, kFrameSamples));
        // The ring opens during the second call, at another rate and at the same time, so its
        // samples go to the second file.
        if (call == 1) {
            auto ring = backend->OpenWaveOut(kDefaultDevice, kRingRate);
            ASSERT_TRUE(ring->Write(ramp.data(), 10));
        }
    }
    // The file holds the three frames and none of the 7 earlier samples.
    EXPECT_EQ(samples(path), std::make_pair(8000u, ramp));
    EXPECT_EQ(samples(second), std::make_pair(22050u, std::vector<int16_t>(ramp.begin(), ramp.begin() + 10)));

    // A ring after the calls writes its own file again, and adds to it; a file taken away
    // meanwhile starts afresh.
    {
        auto ring = backend->OpenWaveOut(kDefaultDevice, kRingRate);
        // These are samples 11 to 15, which follow the ring's first 10 in the second file, making
        // 15 in all.
        ASSERT_TRUE(ring->Write(ramp.data() + 10, 5));
    }
    EXPECT_EQ(samples(second).second, std::vector<int16_t>(ramp.begin(), ramp.begin() + 15));
    // With the file removed, the next call device writes a new file that holds only its own 4
    // samples.
    std::remove(path.c_str());
    {
        auto device = backend->OpenWaveOut(kDefaultDevice, kCallRate);
        ASSERT_TRUE(device->Write(ramp.data(), 4));
    }
    EXPECT_EQ(samples(path).second, std::vector<int16_t>(ramp.begin(), ramp.begin() + 4));
}

TEST(AudioBackend, ChosenByNameOrEnvironment)
{
    TAudioSettings settings;
    for (const char* name : {"null", "file"}) {  // portaudio: audio_portaudio_test
        settings.Backend = name;
        // The back end made reports the same name it was chosen by.
        EXPECT_EQ(CreateAudioBackend(settings)->GetName(), name);
    }
    settings.Backend = "oss";
    // An unknown back end name throws instead of falling back to a default.
    EXPECT_THROW(CreateAudioBackend(settings), Error);

    setenv("QUOREL_AUDIO", "file", 1);
    setenv("QUOREL_AUDIO_IN", "in.wav", 1);
    setenv("QUOREL_AUDIO_OUT", "out.wav", 1);
    // "0" turns looping capture off.
    setenv("QUOREL_AUDIO_LOOP", "0", 1);
    const TAudioSettings env = AudioSettingsFromEnvironment();
    // The variables are cleared right after reading, so the calls below see none of them set.
    for (const char* name : {"QUOREL_AUDIO", "QUOREL_AUDIO_IN", "QUOREL_AUDIO_OUT", "QUOREL_AUDIO_LOOP"})
        unsetenv(name);
    EXPECT_EQ(env.Backend, "file");
    EXPECT_EQ(env.CaptureFile, "in.wav");
    EXPECT_EQ(env.PlaybackFile, "out.wav");
    EXPECT_FALSE(env.LoopCapture);
    // With none of the variables set, the defaults are the portaudio back end and looping capture.
    EXPECT_EQ(AudioSettingsFromEnvironment().Backend, "portaudio");
    EXPECT_TRUE(AudioSettingsFromEnvironment().LoopCapture);
}

// Devices are listed and found by name on the process's back end.
TEST(AudioBackend, ProcessBackendListsAndFindsDevices)
{
    // The back end is set for the whole process, so the reset at the end keeps it from reaching
    // later tests.
    SetAudioBackend(std::make_shared<TNullAudioBackend>());
    EXPECT_EQ(WaveInGetNumDevs(), 1);
    EXPECT_EQ(WaveOutGetNumDevs(), 1);
    EXPECT_EQ(WaveInGetDevName(0), "Null capture");
    EXPECT_EQ(WaveOutGetDevName(0), "Null playback");
    // An index past the only device gives an empty name.
    EXPECT_EQ(WaveInGetDevName(1), "");
    EXPECT_EQ(FindWaveInDevice("Null capture"), 0);
    EXPECT_EQ(FindWaveOutDevice("Null playback"), 0);
    // A name that is only the start of a device's name is not found, which gives kDefaultDevice.
    EXPECT_EQ(FindWaveOutDevice("Null"), kDefaultDevice);
    SetAudioBackend(nullptr);
}

}  // namespace
}  // namespace quorel
