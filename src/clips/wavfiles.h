// Audio clips a call plays in place of the microphone: from WAV files (TWavFile), from
// spoken text or a raw stream (TWavStream). Both hold 8 kHz 16-bit mono PCM without a
// header and implement IWavFile. The WAV conversions they use are declared alongside.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "clips/clipints.h"
#include "clips/gsmwav.h"
#include "clips/wavconvert.h"
#include "media/memstream.h"
#include "media/wavheader.h"

namespace quorel {

// What both clip kinds share: the samples and reading, seeking and saving them.
class TWavClip : public IWavFile {
public:
    // Encodes the clip as a GSM 06.10 WAV file (created or overwritten); the clip is empty
    // afterwards. Throws quorel::Error when the file cannot be written.
    void SaveToFile(const std::string& FileName) override;
    int64_t GetPosition() override;
    int32_t GetSize() override;
    void SetPosition(int32_t Value) override;  // negative positions count as 0
    int32_t Read(uint8_t* Buffer, int32_t Count) override;

protected:
    TMemoryStream FPcmStream;
};

class TWavFile : public TWavClip {
public:
    // AFileName lists files separated by commas or semicolons; each is converted to the
    // call format and appended in order. Throws quorel::Error naming the file that cannot
    // be opened or read.
    explicit TWavFile(const std::string& AFileName);
    // The same for one WAV image in memory.
    static std::shared_ptr<TWavFile> CreateFromBuf(const uint8_t* Buf, size_t Len);

private:
    TWavFile() = default;
};

class TWavStream : public TWavClip {
public:
    // AText spoken by voice VoiceIndex; empty when the voice does not exist or speech fails.
    TWavStream(const std::string& AText, int32_t VoiceIndex);
    // A byte-for-byte copy of all of AStream, not interpreted (a WAV header plays as audio).
    static std::shared_ptr<TWavStream> CreateFromStream(const TMemoryStream& AStream);

private:
    TWavStream() = default;
};

}  // namespace quorel
