// The ring thread plays 100 ms buffers back to back; when less than a whole buffer of the
// sound is left it starts again from the beginning, so a short sound repeats with silence
// filling the rest of its buffer.
#include "clips/ringtone.h"

#include <algorithm>

#include "clips/sounds.h"
#include "clips/wavconvert.h"
#include "media/byteorder.h"

namespace quorel {

namespace {

constexpr size_t kRingBufferBytes = 4410;  // 100 ms at 22050 Hz

}  // namespace

TRingThread::TRingThread(int32_t ARCID, int32_t AId, IAudioBackendPtr Backend) : FId(AId), FBackend(std::move(Backend))
{
    try {
        TMemoryStream source(SoundResource(ARCID));
        ConvertToPcm(source, FStream, 16, kRingRate);
    } catch (const std::exception&) {
        FStream.Clear();  // silence
    }
    FStream.Seek(0);
    FThread = std::thread(&TRingThread::Execute, this);
}

TRingThread::~TRingThread()
{
    FDevice.Terminate();
    FThread.join();
}

void TRingThread::Execute()
{
    IWaveOut* out = nullptr;
    try {
        out = FDevice.Attach(FBackend->OpenWaveOut(FId, kRingRate));
    } catch (const std::exception&) {
        // Nothing is heard; destruction finds the thread already ended.
    }
    if (out == nullptr)
        return;
    uint8_t bytes[kRingBufferBytes];
    int16_t samples[kRingBufferBytes / 2];
    for (;;) {
        if (FStream.Remaining() < kRingBufferBytes)
            FStream.Seek(0);
        const size_t n = FStream.Read(bytes, kRingBufferBytes) / 2;
        GetSamples(samples, bytes, n);
        std::fill(samples + n, samples + kRingBufferBytes / 2, int16_t{0});  // a short sound
        if (!out->Write(samples, kRingBufferBytes / 2))
            return;
    }
}

}  // namespace quorel
