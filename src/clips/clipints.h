// IWavFile, the clip a call plays in place of the microphone, and the two ways the engine
// makes one: from WAV files and from spoken text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace quorel {

// A clip of 8 kHz 16-bit mono PCM that a call plays in place of the microphone.
class IWavFile {
public:
    virtual ~IWavFile() = default;
    virtual void SaveToFile(const std::string& FileName) = 0;
    virtual int64_t GetPosition() = 0;
    virtual int32_t GetSize() = 0;
    virtual void SetPosition(int32_t Value) = 0;
    virtual int32_t Read(uint8_t* Buffer, int32_t Count) = 0;
};

using IWavFilePtr = std::shared_ptr<IWavFile>;

// The files named in FileName (separated by commas or semicolons), converted to the call
// format. Throws quorel::Error naming the file that cannot be opened or read.
IWavFilePtr OpenWavClip(const std::string& FileName);

// Text spoken by voice VoiceIndex; an empty clip when the voice does not exist or speech fails.
IWavFilePtr SpokenClip(const std::string& Text, int32_t VoiceIndex);

// The in-band tone of a DTMF key ("0"-"9", "*", "#"): 300 ms of its two frequencies and
// 50 ms of silence, the audio of the key's sound without its WAV header (which would
// play as a click). Null for a key without a tone.
IWavFilePtr ToneClip(char Key);

}  // namespace quorel
