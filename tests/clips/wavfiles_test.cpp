// Clips: name lists, memory images, raw streams, reading and positioning, and saving as
// GSM WAV in the exact layout (checked against sox and our own reader).
#include <gtest/gtest.h>

#include <cstring>

#include "base/error.h"
#include "clips/sounds.h"
#include "clips/wavfiles.h"
#include "support/audio.h"

namespace quorel {
namespace {

using test::CallWav;
using test::ReadBytes;
using test::Samples;
using test::ScratchPath;
using test::Sox;

std::vector<uint8_t> ClipBytes(IWavFile& clip)
{
    std::vector<uint8_t> bytes(static_cast<size_t>(clip.GetSize()));
    clip.SetPosition(0);
    EXPECT_EQ(clip.Read(bytes.data(), static_cast<int32_t>(bytes.size())), clip.GetSize());
    return bytes;
}

TEST(WavFile, NameListPlaysFilesInOrder)
{
    const std::string a = ScratchPath("a.wav");
    const std::string b = ScratchPath("b.wav");
    test::WriteBytes(a, CallWav({1, 2, 3}));
    test::WriteBytes(b, CallWav({-4, -5}));
    const std::vector<int16_t> expected = {1, 2, 3, -4, -5};
    for (const std::string& list : {a + ";" + b, a + ",," + b, " " + a + " ; " + b + ";"}) {
        TWavFile clip(list);
        EXPECT_EQ(clip.GetPosition(), 0);
        const std::vector<uint8_t> bytes = ClipBytes(clip);
        EXPECT_EQ(Samples(bytes.data(), bytes.size()), expected) << list;
    }
}

TEST(WavFile, ErrorsNameTheFile)
{
    const std::string missing = ScratchPath("missing.wav");
    const std::string text = ScratchPath("text.wav");
    test::WriteBytes(text, {'n', 'o', 't', ' ', 'w', 'a', 'v'});
    try {
        TWavFile clip(missing);
        ADD_FAILURE() << "missing file accepted";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot open file \"" + missing + "\". No such file or directory");
    }
    try {
        TWavFile clip(text);
        ADD_FAILURE() << "text file accepted";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot play \"" + text + "\": Not a WAV file");
    }
    // A folder opens but cannot be read: the stack's own error, not the stream library's.
    const std::string folder = ::testing::TempDir();
    try {
        TWavFile clip(folder);
        ADD_FAILURE() << "folder accepted";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot read file \"" + folder + "\". Is a directory");
    }
}

TEST(WavFile, CreateFromBufConvertsTheImage)
{
    const std::vector<uint8_t> tone = SoundResource(1);
    const auto clip = TWavFile::CreateFromBuf(tone.data(), tone.size());
    EXPECT_EQ(clip->GetSize(), 5600);  // the header is not part of the audio
}

// Tone clips are played with their header as audio: 5644 bytes, 17 frames of a call.
TEST(WavStream, CreateFromStreamCopiesEveryByte)
{
    const std::vector<uint8_t> tone = SoundResource(1);
    TMemoryStream stream(tone);
    stream.Seek(100);  // the copy starts at the beginning wherever the stream stands
    const auto clip = TWavStream::CreateFromStream(stream);
    EXPECT_EQ(clip->GetSize(), 5644);
    EXPECT_EQ(ClipBytes(*clip), tone);
}

TEST(WavClip, ReadAndPosition)
{
    TMemoryStream stream(std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    const auto clip = TWavStream::CreateFromStream(stream);
    uint8_t buf[8] = {};
    EXPECT_EQ(clip->Read(buf, 4), 4);
    EXPECT_EQ(clip->GetPosition(), 4);
    EXPECT_EQ(clip->Read(buf, 8), 6);  // short at the end
    EXPECT_EQ(buf[5], 9);
    EXPECT_EQ(clip->Read(buf, 8), 0);
    clip->SetPosition(8);
    EXPECT_EQ(clip->Read(buf, 8), 2);
    clip->SetPosition(-5);
    EXPECT_EQ(clip->GetPosition(), 0);
    clip->SetPosition(50);
    EXPECT_EQ(clip->Read(buf, 8), 0);
    EXPECT_EQ(clip->Read(buf, -1), 0);
}

TEST(GsmWav, BlocksConvertBothWays)
{
    TMemoryStream pcm(std::vector<uint8_t>(10 * kGsmBlockPcmBytes + 100, 0));
    TMemoryStream gsm;
    PcmToGsm(pcm, gsm);
    EXPECT_EQ(gsm.Size(), 10 * kGsmBlockBytes);  // the last 100 bytes are dropped
    EXPECT_EQ(gsm.Position(), 0u);
    gsm.Append(std::vector<uint8_t>(64, 0).data(), 64);  // an incomplete block is ignored
    TMemoryStream back;
    GsmToPcm(gsm, back);
    EXPECT_EQ(back.Size(), 6400u);
    EXPECT_EQ(back.Position(), 0u);
}

// Saving a clip writes the 48-byte GSM WAV header and whole blocks, and empties the clip;
// sox and our reader both read the file back, the tone intact.
TEST(GsmWav, SavedClipReadsBackWithSoxAndOurReader)
{
    const std::vector<int16_t> tone = test::Tone(800, 12000, 3250);  // 6500 bytes: ten blocks and 100 bytes left over
    const std::vector<uint8_t> wav = CallWav(tone);
    const auto clip = TWavFile::CreateFromBuf(wav.data(), wav.size());
    ASSERT_EQ(clip->GetSize(), 6500);

    const std::string path = ScratchPath("saved.wav");
    clip->SaveToFile(path);
    EXPECT_EQ(clip->GetSize(), 0);

    const std::vector<uint8_t> file = ReadBytes(path);
    ASSERT_EQ(file.size(), 48u + 10 * 65);
    const uint8_t header[48] = {'R', 'I', 'F', 'F', 0xB2, 0x02, 0,    0,    'W',  'A',  'V', 'E', 'f',  'm',  't', ' ',
                                20,  0,   0,   0,   49,   0,    1,    0,    0x40, 0x1F, 0,   0,   0x59, 0x06, 0,   0,
                                65,  0,   0,   0,   2,    0,    0x40, 0x01, 'd',  'a',  't', 'a', 0x8A, 0x02, 0,   0};
    EXPECT_EQ(std::memcmp(file.data(), header, sizeof header), 0);

    const std::string raw = ScratchPath("saved.raw");
    Sox(path + " -t raw -e signed-integer -b 16 -r 8000 -c 1 " + raw);
    const std::vector<uint8_t> soxBytes = ReadBytes(raw);
    const std::vector<int16_t> bySox = Samples(soxBytes.data(), soxBytes.size());
    EXPECT_EQ(bySox.size(), 3200u);
    EXPECT_NEAR(test::ToneFrequency(bySox, 200, 3000, 8000), 800.0, 10.0);

    TWavFile ours(path);
    const std::vector<uint8_t> ourBytes = ClipBytes(ours);
    EXPECT_EQ(Samples(ourBytes.data(), ourBytes.size()), bySox);
}

TEST(GsmWav, SaveToUnwritablePathFails)
{
    const std::vector<uint8_t> wav = CallWav(std::vector<int16_t>(640));
    const auto clip = TWavFile::CreateFromBuf(wav.data(), wav.size());
    EXPECT_THROW(clip->SaveToFile("/nonexistent-folder/x.wav"), Error);
}

}  // namespace
}  // namespace quorel
