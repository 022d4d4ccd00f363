// Clip construction from files, memory and speech, and saving as GSM WAV.
#include "clips/wavfiles.h"

#include <cerrno>
#include <fstream>

#include "base/error.h"
#include "base/process.h"
#include "base/text.h"
#include "clips/sounds.h"
#include "clips/text2speech.h"
#include "media/audioframe.h"

namespace quorel {

namespace {

void AppendConverted(TMemoryStream& source, TMemoryStream& clip, const std::string& name)
{
    // The file is converted into a separate stream first, so a file that fails leaves the clip as
    // it was. Only quorel::Error is rewrapped with the name; other exceptions pass through.
    TMemoryStream pcm;
    try {
        ConvertToPcm(source, pcm, 16, kCallRate);
    } catch (const Error& e) {
        throw Error("Cannot play \"" + name + "\": " + e.what());
    }
    clip.Append(pcm.Data(), pcm.Size());
}

}  // namespace

void TWavClip::SaveToFile(const std::string& FileName)
{
    TMemoryStream gsm;
    // FPcmStream doubles as the output buffer: the GSM frames go to gsm, then the stream is
    // cleared and the WAV image is written into it.
    PcmToGsm(FPcmStream, gsm);
    FPcmStream.Clear();
    WriteGsmWav(gsm, FPcmStream);
    std::ofstream out(FileName, std::ios::binary | std::ios::trunc);
    if (out)
        out.write(reinterpret_cast<const char*>(FPcmStream.Data()), static_cast<std::streamsize>(FPcmStream.Size()));
    const bool failed = !out;
    // errno is read right after the write, before Clear can change it.
    const int error = errno;
    // The stream is cleared whether or not the write worked, so the samples are gone either way.
    FPcmStream.Clear();
    if (failed)
        throw Error("Cannot create file \"" + FileName + "\". " + ErrnoText(error));
}

int64_t TWavClip::GetPosition()
{
    return static_cast<int64_t>(FPcmStream.Position());
}

int32_t TWavClip::GetSize()
{
    return static_cast<int32_t>(FPcmStream.Size());
}

void TWavClip::SetPosition(int32_t Value)
{
    FPcmStream.Seek(Value < 0 ? 0 : static_cast<size_t>(Value));
}

int32_t TWavClip::Read(uint8_t* Buffer, int32_t Count)
{
    // A zero or negative Count reads nothing and leaves the position alone.
    if (Count <= 0)
        return 0;
    return static_cast<int32_t>(FPcmStream.Read(Buffer, static_cast<size_t>(Count)));
}

TWavFile::TWavFile(const std::string& AFileName)
{
    size_t start = 0;
    // start moves one past each separator. "a.wav; b.wav,," yields a.wav, b.wav and two empty
    // names, which are skipped. The loop ends once end reaches the string's size.
    while (start <= AFileName.size()) {
        const size_t end = std::min(AFileName.find_first_of(",;", start), AFileName.size());
        const std::string name = TrimBlanks(AFileName.substr(start, end - start));
        if (!name.empty()) {
            TMemoryStream source = ReadFileStream(name);
            AppendConverted(source, FPcmStream, name);
        }
        start = end + 1;
    }
    FPcmStream.Seek(0);
}

std::shared_ptr<TWavFile> TWavFile::CreateFromBuf(const uint8_t* Buf, size_t Len)
{
    // The default constructor is private, so the object is made with new rather than
    // std::make_shared.
    std::shared_ptr<TWavFile> clip(new TWavFile());
    TMemoryStream source(Buf, Len);
    AppendConverted(source, clip->FPcmStream, "memory");
    clip->FPcmStream.Seek(0);
    return clip;
}

TWavStream::TWavStream(const std::string& AText, int32_t VoiceIndex)
{
    SpeakText(AText, VoiceIndex, 0, FPcmStream);
    FPcmStream.Seek(0);
}

std::shared_ptr<TWavStream> TWavStream::CreateFromStream(const TMemoryStream& AStream)
{
    std::shared_ptr<TWavStream> clip(new TWavStream());
    // Copies all of AStream, whatever its current position.
    clip->FPcmStream.Append(AStream.Data(), AStream.Size());
    clip->FPcmStream.Seek(0);
    return clip;
}

IWavFilePtr OpenWavClip(const std::string& FileName)
{
    return std::make_shared<TWavFile>(FileName);
}

IWavFilePtr SpokenClip(const std::string& Text, int32_t VoiceIndex)
{
    return std::make_shared<TWavStream>(Text, VoiceIndex);
}

IWavFilePtr ToneClip(char Key)
{
    // A key without a tone gives no clip. Otherwise the generated WAV image goes through the same
    // conversion as a file.
    const int32_t sound = ToneSoundForKey(Key);
    if (sound == 0)
        return nullptr;
    const std::vector<uint8_t> wav = SoundResource(sound);
    return TWavFile::CreateFromBuf(wav.data(), wav.size());
}

}  // namespace quorel
