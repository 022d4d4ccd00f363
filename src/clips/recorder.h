// TSipRecorder: records one call. The frames the call sends and the frames it plays are
// mixed into one 8 kHz 16-bit mono stream kept in memory, and saved on request as a GSM
// 06.10 WAV file.
//
// Each side waits in a ring of four frames; writing is driven by the sent side: once a
// ring has seen more than three requests, one mixed frame (sent + played) / 2 is appended
// per sent frame, so the recording runs three frames behind the call.
//
// Locking: FCS guards the rings and the recording; AddOutgoing (capture thread) and
// AddIncoming (receive thread) take it for one frame. Saving takes it only to take the
// recording out and, when the file cannot be written, to put it back in front of what
// was recorded meanwhile: the encoding and the file happen outside it, so a long save
// does not stall the call's media threads.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "media/codecs.h"
#include "media/mediaints.h"
#include "media/memstream.h"

namespace quorel {

// The recorder's frame ring: 4 slots, at most 3 frames waiting, the oldest lost on
// overflow. Count counts requests (puts, at most 4, minus gets, at least 0), not frames.
class TRecorderBuffer {
public:
    void PutBuffer(const int16_t* Buffer);
    bool GetBuffer(int16_t* Buffer);
    int32_t Count() const { return FCount; }

private:
    std::array<std::array<int16_t, kCodecFrameSamples>, 4> FBuffers{};
    int32_t FFreeIndex = 0;
    int32_t FIndex = 0;
    int32_t FCount = 0;
};

class TSipRecorder : public ISipRecorder {
public:
    void AddOutgoing(const int16_t* Buffer) override;
    void AddIncoming(const int16_t* Buffer) override;
    void Clear() override;
    // Writes the recording as a GSM WAV file into Stream and then discards it; when the
    // stream fails, the recording stays and quorel::Error is raised.
    void SaveToStream(std::ostream& Stream) override;
    // The same into file FileName (created or overwritten). A file that cannot be
    // written raises quorel::Error and keeps the recording for another try.
    void SaveToFile(const std::string& FileName) override;

    // A copy of the samples recorded and not yet saved.
    std::vector<int16_t> GetRecording();

private:
    void MixToStream();  // under FCS
    // Takes the recording out of the recorder, and puts it back in front of what was
    // recorded since when the save fails.
    TMemoryStream TakeRecording();
    void Restore(TMemoryStream& Recording);

    std::mutex FCS;
    TRecorderBuffer FInBuffer;
    TRecorderBuffer FOutBuffer;
    TMemoryStream FAudioStream;
};

// The GSM WAV image of PCM (8 kHz 16-bit mono): whole 320-sample blocks, a short tail
// dropped.
TMemoryStream GsmWavImage(TMemoryStream& Pcm);

}  // namespace quorel
