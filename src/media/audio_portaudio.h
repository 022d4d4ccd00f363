// The PortAudio back end: the machine's sound devices (ALSA, JACK, ... through PortAudio),
// numbered among the devices that can capture or play. A device that cannot run at the
// asked rate is opened at its own rate and the audio resampled.
#pragma once

#include <mutex>

#include "media/wavedevice.h"

namespace quorel {

class TPortAudioBackend : public std::enable_shared_from_this<TPortAudioBackend>, public IAudioBackend {
public:
    // Initialises PortAudio; without it every open fails with kErrNoDriver.
    TPortAudioBackend();
    ~TPortAudioBackend() override;
    TPortAudioBackend(const TPortAudioBackend&) = delete;
    TPortAudioBackend& operator=(const TPortAudioBackend&) = delete;

    std::string GetName() override { return "portaudio"; }
    std::vector<std::string> GetCaptureDevices() override;
    std::vector<std::string> GetPlaybackDevices() override;
    std::unique_ptr<IWaveIn> OpenWaveIn(int32_t Id, uint32_t Rate) override;
    std::unique_ptr<IWaveOut> OpenWaveOut(int32_t Id, uint32_t Rate) override;

    // PortAudio's calls that open, start, stop and close streams are not safe to run at
    // the same time; every stream takes this lock around them.
    std::mutex& ApiLock() { return FApiLock; }

private:
    bool FInitialized = false;
    std::mutex FApiLock;
};

}  // namespace quorel
