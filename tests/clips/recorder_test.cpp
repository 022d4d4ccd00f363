// Call recorder: the mix of sent and played frames, three frames behind; the GSM WAV file
// it saves, read back by sox and by our own reader; a save that fails keeps the
// recording; feeding and saving from several threads.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <sstream>
#include <thread>
#include <vector>

#include "base/error.h"
#include "clips/recorder.h"
#include "clips/wavfiles.h"
#include "support/audio.h"

namespace quorel {
namespace {

using namespace quorel::test;
using TFrame = std::array<int16_t, kCodecFrameSamples>;

TFrame Filled(int16_t Value)
{
    TFrame frame;
    frame.fill(Value);
    return frame;
}

// Every FrameStep-th sample of each recorded frame: one value per frame.
std::vector<int16_t> FrameValues(TSipRecorder& Recorder)
{
    const auto samples = Recorder.GetRecording();
    std::vector<int16_t> values;
    for (size_t i = 0; i < samples.size(); i += kCodecFrameSamples)
        values.push_back(samples[i]);
    return values;
}

TEST(Recorder, MixesSentAndPlayedThreeFramesBehind)
{
    TSipRecorder recorder;
    // Played frame k holds 1000 + 2k, sent frame k holds 3000 + 2k; each sent frame follows
    // one played frame. The first frame of each side is lost to the ring, the fourth sent
    // frame writes the mix of the second ones.
    std::vector<std::vector<int16_t>> after;
    for (int16_t k = 1; k <= 6; ++k) {
        recorder.AddIncoming(Filled(int16_t(1000 + 2 * k)).data());
        recorder.AddOutgoing(Filled(int16_t(3000 + 2 * k)).data());
        after.push_back(FrameValues(recorder));
    }
    EXPECT_TRUE(after[2].empty());
    EXPECT_EQ(after[3], (std::vector<int16_t>{2004}));
    EXPECT_EQ(after[5], (std::vector<int16_t>{2004, 2006, 2008}));
}

TEST(Recorder, FrameMixTable)
{
    const struct {
        const char* Name;
        bool Sent, Played;
        int16_t SentValue, PlayedValue, Recorded;
    } cases[] = {
        {"both sides", true, true, 300, 101, 200},
        {"truncates toward zero", true, true, 1, -2, 0},
        {"full scale stays", true, true, 32767, 32767, 32767},
        {"negative full scale", true, true, -32768, -32768, -32768},
        {"sent only: full level", true, false, 1234, 0, 1234},
    };
    for (const auto& c : cases) {
        TSipRecorder recorder;
        for (int i = 0; i < 5; ++i) {
            if (c.Played)
                recorder.AddIncoming(Filled(c.PlayedValue).data());
            if (c.Sent)
                recorder.AddOutgoing(Filled(c.SentValue).data());
        }
        EXPECT_EQ(FrameValues(recorder), (std::vector<int16_t>{c.Recorded, c.Recorded})) << c.Name;
    }
}

TEST(Recorder, PlayedFramesAloneWriteNothing)
{
    TSipRecorder recorder;
    for (int i = 0; i < 50; ++i)
        recorder.AddIncoming(Filled(500).data());
    EXPECT_TRUE(recorder.GetRecording().empty());
}

// A 1 kHz tone at a quarter of full scale, sent for Frames + 3 frames.
void RecordTone(TSipRecorder& Recorder, int32_t Frames)
{
    TFrame frame;
    for (int32_t f = 0; f < Frames + 3; ++f) {
        for (size_t i = 0; i < frame.size(); ++i)
            frame[i] = int16_t(8192 * std::sin(2 * M_PI * 1000.0 * double(size_t(f) * frame.size() + i) / 8000.0));
        Recorder.AddOutgoing(frame.data());
    }
}

TEST(Recorder, SavedFileReadsBackWithSoxAndOurReader)
{
    TSipRecorder recorder;
    RecordTone(recorder, 4000);  // 80 s
    const std::string path = ScratchPath("call.wav");
    recorder.SaveToFile(path);
    const auto file = ReadBytes(path);
    ASSERT_EQ(file.size(), 48u + 2000u * 65u);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "RIFF");
    EXPECT_EQ(GetLe32(file.data() + 4), 2000u * 65u + 40u);
    EXPECT_EQ(GetLe16(file.data() + 20), 49);     // GSM 6.10
    EXPECT_EQ(GetLe32(file.data() + 28), 1625u);  // bytes per second
    EXPECT_EQ(GetLe16(file.data() + 32), 65);     // block size
    EXPECT_EQ(GetLe16(file.data() + 38), 320);    // samples per block
    EXPECT_EQ(GetLe32(file.data() + 44), 2000u * 65u);
    EXPECT_TRUE(recorder.GetRecording().empty());

    // sox decodes it to 640000 samples of the tone.
    const std::string raw = ScratchPath("call.raw");
    Sox(path + " -t raw -e signed -b 16 -c 1 -r 8000 " + raw);
    const auto decoded = Samples(ReadBytes(raw).data(), ReadBytes(raw).size());
    ASSERT_EQ(decoded.size(), 640000u);
    EXPECT_NEAR(ToneFrequency(decoded, 8000, 16000, 8000), 1000.0, 5.0);
    EXPECT_NEAR(Rms(decoded, 8000, 16000), 8192 / std::sqrt(2.0), 600.0);

    // So does our own reader.
    TWavFile clip(path);
    EXPECT_EQ(clip.GetSize(), 640000 * 2);
}

TEST(Recorder, ShortRecordingAndSecondSaveGiveEmptyFiles)
{
    TSipRecorder recorder;
    RecordTone(recorder, 1);  // one frame: less than a block
    std::ostringstream first;
    recorder.SaveToStream(first);
    EXPECT_EQ(first.str().size(), 48u);
    EXPECT_EQ(GetLe32(reinterpret_cast<const uint8_t*>(first.str().data()) + 44), 0u);
    std::ostringstream second;
    recorder.SaveToStream(second);
    EXPECT_EQ(second.str().size(), 48u);
}

TEST(Recorder, FailedSaveKeepsTheRecordingBeforeWhatFollowed)
{
    TSipRecorder recorder;
    RecordTone(recorder, 10);
    const auto before = recorder.GetRecording();
    ASSERT_EQ(before.size(), 10u * kCodecFrameSamples);
    EXPECT_THROW(recorder.SaveToFile(ScratchPath("no/such/folder/call.wav")), Error);
    EXPECT_EQ(recorder.GetRecording(), before);

    recorder.AddOutgoing(Filled(77).data());  // recording goes on after the failure
    const auto after = recorder.GetRecording();
    ASSERT_EQ(after.size(), before.size() + kCodecFrameSamples);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));

    std::ostringstream failing;
    failing.setstate(std::ios::badbit);
    EXPECT_THROW(recorder.SaveToStream(failing), Error);
    EXPECT_EQ(recorder.GetRecording(), after);

    const std::string path = ScratchPath("retry.wav");
    recorder.SaveToFile(path);
    EXPECT_EQ(ReadBytes(path).size(), 48u + 65u * 5u);  // 11 frames: 5 whole blocks
    EXPECT_TRUE(recorder.GetRecording().empty());
}

TEST(Recorder, FedAndSavedFromSeveralThreads)
{
    TSipRecorder recorder;
    std::atomic<bool> stop{false};
    std::thread played([&] {
        while (!stop)
            recorder.AddIncoming(Filled(100).data());
    });
    std::thread sent([&] {
        for (int i = 0; i < 20000; ++i)
            recorder.AddOutgoing(Filled(300).data());
        stop = true;
    });
    size_t saves = 0;
    while (!stop) {
        std::ostringstream image;
        recorder.SaveToStream(image);
        ++saves;
    }
    sent.join();
    played.join();
    for (int16_t value : FrameValues(recorder))
        EXPECT_TRUE(value == 200 || value == 300) << value;
    EXPECT_GT(saves, 0u);
}

}  // namespace
}  // namespace quorel
