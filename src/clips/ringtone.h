// The ring: a built-in sound played in a loop on a playback device by its own thread
// until the object is destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>

#include "media/deviceslot.h"
#include "media/memstream.h"
#include "media/wavedevice.h"

namespace quorel {

class TRingThread {
public:
    // Converts built-in sound ARCID to 16-bit 22050 Hz and starts looping it on device
    // AId. A sound that cannot be converted plays as silence; a device that cannot be
    // opened stays silent; neither is reported.
    TRingThread(int32_t ARCID, int32_t AId, IAudioBackendPtr Backend = GetAudioBackend());
    // Stops the sound at once and waits for the thread.
    ~TRingThread();
    TRingThread(const TRingThread&) = delete;
    TRingThread& operator=(const TRingThread&) = delete;

    int32_t GetId() const { return FId; }

private:
    void Execute();

    const int32_t FId;
    const IAudioBackendPtr FBackend;
    TMemoryStream FStream;  // the sound; only the ring thread reads it once started
    TDeviceSlot<IWaveOut> FDevice;
    std::thread FThread;
};

}  // namespace quorel
