// The null audio back end: one capture device that delivers silence and one playback
// device that discards, both paced at real time. For machines without a sound card.
#pragma once

#include "media/wavedevice.h"

namespace quorel {

class TNullAudioBackend : public IAudioBackend {
public:
    std::string GetName() override { return "null"; }
    std::vector<std::string> GetCaptureDevices() override;
    std::vector<std::string> GetPlaybackDevices() override;
    std::unique_ptr<IWaveIn> OpenWaveIn(int32_t Id, uint32_t Rate) override;
    std::unique_ptr<IWaveOut> OpenWaveOut(int32_t Id, uint32_t Rate) override;
};

// Checks an open of a back end with one device of each kind (numbers 0 and the
// default) for a plausible rate; throws quorel::Error otherwise.
void CheckSingleDevice(int32_t Id, uint32_t Rate);

// Silence paced at Rate; the null capture device, and the file back end's without a file.
std::unique_ptr<IWaveIn> OpenSilentWaveIn(uint32_t Rate);
// Discards at Rate.
std::unique_ptr<IWaveOut> OpenDiscardWaveOut(uint32_t Rate);

}  // namespace quorel
