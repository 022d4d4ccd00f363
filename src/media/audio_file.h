// The file audio back end: capture plays a WAV file in call format (16-bit mono 8 kHz)
// into the device, looping or going on with silence after its end; playback writes what
// is played into a WAV file. Both paced at real time. For automation and tests.
#pragma once

#include <mutex>
#include <set>

#include "media/wavedevice.h"

namespace quorel {

class TFileAudioBackend : public std::enable_shared_from_this<TFileAudioBackend>, public IAudioBackend {
public:
    TFileAudioBackend(std::string CaptureFile, std::string PlaybackFile, bool LoopCapture);

    std::string GetName() override { return "file"; }
    std::vector<std::string> GetCaptureDevices() override;
    std::vector<std::string> GetPlaybackDevices() override;
    // Throws quorel::Error when the capture file cannot be read or is not in call format.
    std::unique_ptr<IWaveIn> OpenWaveIn(int32_t Id, uint32_t Rate) override;
    // The first open playback device writes PlaybackFile; one opened while another is
    // still open writes "<name>-2.wav", "<name>-3.wav" ... so that no two share a file.
    std::unique_ptr<IWaveOut> OpenWaveOut(int32_t Id, uint32_t Rate) override;

    // Called by a closing playback device.
    void ReleaseFile(const std::string& Name);

private:
    std::string ClaimFile();

    const std::string FCaptureFile;
    const std::string FPlaybackFile;
    const bool FLoopCapture;
    std::mutex FLock;  // guards FOpenFiles; devices open and close on their own threads
    std::set<std::string> FOpenFiles;
};

}  // namespace quorel
