/*
 * Records a call by mixing its sent and played frames into one PCM stream and saving that stream
 * as a GSM WAV image. Each side waits in its own ring; AddOutgoing, which comes from the sent
 * side, drains the rings into the stream. A save takes the stream out under the lock, encodes and
 * writes it outside the lock, and puts it back on failure.
 */
#include "clips/recorder.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

#include "base/error.h"
#include "base/process.h"
#include "clips/gsmwav.h"
#include "media/byteorder.h"

namespace quorel {

void TRecorderBuffer::PutBuffer(const int16_t* Buffer)
{
    if (FCount < 4)
        ++FCount;
    std::memcpy(FBuffers[size_t(FFreeIndex)].data(), Buffer, kCodecFrameBytes);
    FFreeIndex = (FFreeIndex + 1) % 4;
    // Without this step, a full ring would look empty. Four puts with no gets leave FFreeIndex
    // equal to FIndex at 0, so FIndex moves to 1: the frames in slots 1 to 3 stay and the oldest
    // is lost.
    if (FFreeIndex == FIndex)
        FIndex = (FIndex + 1) % 4;
}

bool TRecorderBuffer::GetBuffer(int16_t* Buffer)
{
    // Decremented even when the ring is empty, so Count tracks requests rather than frames.
    if (FCount > 0)
        --FCount;
    if (FIndex == FFreeIndex)
        return false;
    std::memcpy(Buffer, FBuffers[size_t(FIndex)].data(), kCodecFrameBytes);
    FIndex = (FIndex + 1) % 4;
    return true;
}

void TSipRecorder::AddIncoming(const int16_t* Buffer)
{
    std::lock_guard lock(FCS);
    FInBuffer.PutBuffer(Buffer);
}

void TSipRecorder::AddOutgoing(const int16_t* Buffer)
{
    std::lock_guard lock(FCS);
    FOutBuffer.PutBuffer(Buffer);
    MixToStream();
}

void TSipRecorder::MixToStream()
{
    // One pass takes one get from each ring. With out at 4 and in at 2, a single pass leaves 3 and
    // 1 and the loop stops, so one frame is written per sent frame.
    while (FOutBuffer.Count() > 3 || FInBuffer.Count() > 3) {
        std::array<int32_t, kCodecFrameSamples> mix{};
        std::array<int16_t, kCodecFrameSamples> frame{};
        if (FOutBuffer.GetBuffer(frame.data()))
            for (size_t i = 0; i < mix.size(); ++i)
                mix[i] = frame[i];
        if (FInBuffer.GetBuffer(frame.data()))
            for (size_t i = 0; i < mix.size(); ++i)
                mix[i] = (mix[i] + frame[i]) / 2;
        uint8_t bytes[kCodecFrameBytes];
        for (size_t i = 0; i < mix.size(); ++i)
            PutLe16(bytes + 2 * i, uint32_t(mix[i]));
        FAudioStream.Append(bytes, sizeof bytes);
    }
}

void TSipRecorder::Clear()
{
    std::lock_guard lock(FCS);
    FAudioStream.Clear();
}

std::vector<int16_t> TSipRecorder::GetRecording()
{
    std::lock_guard lock(FCS);
    // An odd trailing byte is left out by the division.
    std::vector<int16_t> samples(FAudioStream.Size() / 2);
    GetSamples(samples.data(), FAudioStream.Data(), samples.size());
    return samples;
}

TMemoryStream TSipRecorder::TakeRecording()
{
    std::lock_guard lock(FCS);
    TMemoryStream recording = std::move(FAudioStream);
    // Leaves the moved-from stream in a known empty state, ready for further recording.
    FAudioStream.Clear();
    return recording;
}

void TSipRecorder::Restore(TMemoryStream& Recording)
{
    std::lock_guard lock(FCS);
    // Audio recorded during the failed save goes after the old recording, so the order is kept:
    // 1600 old bytes plus 320 new bytes give 1920, the old ones first.
    Recording.Append(FAudioStream.Data(), FAudioStream.Size());
    FAudioStream = std::move(Recording);
}

TMemoryStream GsmWavImage(TMemoryStream& Pcm)
{
    TMemoryStream gsm, image;
    // Rewound so that encoding starts at the first sample.
    Pcm.Seek(0);
    PcmToGsm(Pcm, gsm);
    WriteGsmWav(gsm, image);
    return image;
}

void TSipRecorder::SaveToStream(std::ostream& Stream)
{
    TMemoryStream recording = TakeRecording();
    const TMemoryStream image = GsmWavImage(recording);
    Stream.write(reinterpret_cast<const char*>(image.Data()), std::streamsize(image.Size()));
    if (!Stream) {
        Restore(recording);
        throw Error("Cannot write the recording.");
    }
}

void TSipRecorder::SaveToFile(const std::string& FileName)
{
    TMemoryStream recording = TakeRecording();
    const TMemoryStream image = GsmWavImage(recording);
    std::ofstream out(FileName, std::ios::binary | std::ios::trunc);
    if (out)
        out.write(reinterpret_cast<const char*>(image.Data()), std::streamsize(image.Size()));
    if (out)
        out.close();
    if (!out) {
        // Read before Restore, whose work could change errno.
        const int error = errno;
        Restore(recording);
        throw Error("Cannot create file \"" + FileName + "\". " + ErrnoText(error));
    }
}

}  // namespace quorel
