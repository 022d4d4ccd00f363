// File devices. The playback file's header is brought up to date after every block, so
// the file is a complete WAV file at any moment, also when the process is killed.
#include "media/audio_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/error.h"
#include "base/process.h"
#include "media/audio_null.h"
#include "media/audiopacer.h"
#include "media/byteorder.h"
#include "media/memstream.h"
#include "media/wavheader.h"

namespace quorel {

namespace {

// Keeps the stack buffer in Write at 8192 bytes, whatever Count is.
constexpr size_t kMaxBlock = 4096;  // samples converted per file write

class TFileWaveIn : public IWaveIn {
public:
    TFileWaveIn(std::vector<int16_t> Samples, bool Loop, uint32_t Rate)
        : FSamples(std::move(Samples)), FLoop(Loop), FPacer(Rate, kCaptureMaxLagMs)
    {
    }

    bool Read(int16_t* Samples, size_t Count) override
    {
        // When the pacer's wait fails, as after Stop, Read returns false and leaves Samples
        // unfilled.
        if (!FPacer.WaitFor(Count))
            return false;
        for (size_t i = 0; i < Count; ++i) {
            // At the end, a looping device wraps back to 0. An empty file still gives zeros,
            // because FPos stays at or past the end.
            if (FPos >= FSamples.size() && FLoop)
                FPos = 0;
            Samples[i] = FPos < FSamples.size() ? FSamples[FPos++] : 0;
        }
        return true;
    }

    void Stop() override { FPacer.Stop(); }

private:
    const std::vector<int16_t> FSamples;
    const bool FLoop;
    size_t FPos = 0;
    TAudioPacer FPacer;
};

class TFileWaveOut : public IWaveOut {
public:
    TFileWaveOut(std::shared_ptr<TFileAudioBackend> Owner, std::string Name, uint32_t Rate, bool Append)
        : FOwner(std::move(Owner)), FName(std::move(Name)), FRate(Rate), FPacer(Rate, kPlaybackMaxLagMs)
    {
        // Added to, the file keeps its samples; gone meanwhile, it starts afresh.
        const size_t headerSize = MakePcmWavHeader(Rate, 0).size();
        // Appending opens the file for update. A missing file leaves FFile null and falls through
        // to creating the file.
        if (Append)
            FFile = std::fopen(FName.c_str(), "r+b");
        if (FFile != nullptr && std::fseek(FFile, 0, SEEK_END) == 0) {
            const long size = std::ftell(FFile);
            // The existing data size is the file size minus the size of a fresh header, rounded
            // down to even. A file one header plus 957 bytes long counts as 956, and a file
            // shorter than a header counts as 0.
            FDataBytes = size > long(headerSize) ? static_cast<uint32_t>(size_t(size) - headerSize) & ~1u : 0;
        }
        if (FFile == nullptr)
            FFile = std::fopen(FName.c_str(), "wb");
        if (FFile == nullptr) {
            const int error = errno;
            // A throwing constructor means the destructor never runs, so the claimed name is
            // released here instead.
            FOwner->ReleaseFile(FName);
            throw Error("Cannot create file \"" + FName + "\". " + ErrnoText(error));
        }
        // The header is written at once, so even a device that never writes leaves a valid empty
        // WAV file.
        WriteHeader();
    }

    ~TFileWaveOut() override
    {
        std::fclose(FFile);
        // Frees the name for the next ClaimFile.
        FOwner->ReleaseFile(FName);
    }

    bool Write(const int16_t* Samples, size_t Count) override
    {
        // The samples go to the file as they start to play, so a stop drops only what
        // had not begun.
        uint8_t bytes[kMaxBlock * 2];
        for (size_t done = 0; done < Count;) {
            const size_t n = std::min(kMaxBlock, Count - done);
            PutSamples(bytes, Samples + done, n);
            // WriteHeader leaves the position just after the header, so each block seeks to the
            // end before it is written.
            std::fseek(FFile, 0, SEEK_END);
            std::fwrite(bytes, 2, n, FFile);
            FDataBytes += static_cast<uint32_t>(n * 2);
            done += n;
        }
        // The header is rewritten once per call, not per block. The pacer then waits for Count
        // samples, and its result tells the player whether to go on.
        WriteHeader();
        return FPacer.WaitFor(Count);
    }

    void Stop() override { FPacer.Stop(); }

private:
    void WriteHeader()
    {
        const std::vector<uint8_t> header = MakePcmWavHeader(FRate, FDataBytes);
        std::fseek(FFile, 0, SEEK_SET);
        std::fwrite(header.data(), 1, header.size(), FFile);
        std::fflush(FFile);
    }

    const std::shared_ptr<TFileAudioBackend> FOwner;
    const std::string FName;
    const uint32_t FRate;
    std::FILE* FFile = nullptr;
    uint32_t FDataBytes = 0;
    TAudioPacer FPacer;
};

// The samples of a WAV file in call format at Rate.
std::vector<int16_t> LoadCaptureFile(const std::string& name, uint32_t rate)
{
    TMemoryStream stream = ReadFileStream(name);
    const TWavHeader h = ParseWavHeader(stream);
    // There is no conversion: any other format, channel count, depth or rate is rejected.
    if (h.FormatTag != kWaveFormatPcm || h.Channels != 1 || h.BitsPerSample != 16 || h.SampleRate != rate)
        throw Error("Capture file \"" + name + "\" is not a 16-bit mono PCM WAV file at " + std::to_string(rate) +
                    " Hz");
    // An odd trailing data byte is dropped.
    std::vector<int16_t> samples(h.DataSize / 2);
    GetSamples(samples.data(), stream.Data() + h.DataPosition, samples.size());
    return samples;
}

}  // namespace

TFileAudioBackend::TFileAudioBackend(std::string CaptureFile, std::string PlaybackFile, bool LoopCapture,
                                     bool AppendPlayback)
    : FCaptureFile(std::move(CaptureFile)),
      FPlaybackFile(std::move(PlaybackFile)),
      FLoopCapture(LoopCapture),
      FAppendPlayback(AppendPlayback)
{
}

std::vector<std::string> TFileAudioBackend::GetCaptureDevices()
{
    // There is always exactly one device; with no file it is named Silence and produces silence.
    return {FCaptureFile.empty() ? "Silence" : FCaptureFile};
}

std::vector<std::string> TFileAudioBackend::GetPlaybackDevices()
{
    return {FPlaybackFile.empty() ? "Discard" : FPlaybackFile};
}

std::unique_ptr<IWaveIn> TFileAudioBackend::OpenWaveIn(int32_t Id, uint32_t Rate)
{
    CheckSingleDevice(Id, Rate);
    if (FCaptureFile.empty())
        return OpenSilentWaveIn(Rate);
    // The whole capture file is loaded when the device opens, so read and format errors are thrown
    // here.
    return std::make_unique<TFileWaveIn>(LoadCaptureFile(FCaptureFile, Rate), FLoopCapture, Rate);
}

std::unique_ptr<IWaveOut> TFileAudioBackend::OpenWaveOut(int32_t Id, uint32_t Rate)
{
    CheckSingleDevice(Id, Rate);
    if (FPlaybackFile.empty())
        return OpenDiscardWaveOut(Rate);
    const auto [name, append] = ClaimFile(Rate);
    // shared_from_this needs the backend to be owned by a std::shared_ptr. The device holds it
    // until its own ReleaseFile call.
    return std::make_unique<TFileWaveOut>(shared_from_this(), name, Rate, append);
}

std::pair<std::string, bool> TFileAudioBackend::ClaimFile(uint32_t Rate)
{
    std::lock_guard lock(FLock);
    std::string name = FPlaybackFile;
    const size_t dot = FPlaybackFile.rfind('.');
    const size_t slash = FPlaybackFile.rfind('/');
    // A dot counts as an extension only after the last slash: "out/call.wav" gives
    // "out/call-2.wav", and "out.d/call" gives "out.d/call-2".
    const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    const auto taken = [&](const std::string& Name) {
        const auto written = FRates.find(Name);
        // A name is taken when it is open now, or, when appending, when it was written before at
        // another rate.
        return FOpenFiles.count(Name) != 0 || (FAppendPlayback && written != FRates.end() && written->second != Rate);
    };
    for (int n = 2; taken(name); ++n)
        name = hasExt ? FPlaybackFile.substr(0, dot) + "-" + std::to_string(n) + FPlaybackFile.substr(dot)
                      : FPlaybackFile + "-" + std::to_string(n);
    FOpenFiles.insert(name);
    // Appending continues only a name this backend wrote before. A name claimed for the first time
    // is created afresh, and its rate is recorded for later claims.
    const bool append = FAppendPlayback && FRates.count(name) != 0;
    FRates[name] = Rate;
    return {name, append};
}

void TFileAudioBackend::ReleaseFile(const std::string& Name)
{
    std::lock_guard lock(FLock);
    // Only the open mark goes. The recorded rate stays, so an appending device can come back to
    // this file.
    FOpenFiles.erase(Name);
}

}  // namespace quorel
