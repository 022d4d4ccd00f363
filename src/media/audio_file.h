// The file audio back end: capture plays a WAV file in call format (16-bit mono 8 kHz)
// into the device, looping or going on with silence after its end; playback writes what
// is played into a WAV file. Both paced at real time. For automation and tests.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "media/wavedevice.h"

namespace quorel {

class TFileAudioBackend : public std::enable_shared_from_this<TFileAudioBackend>, public IAudioBackend {
public:
    TFileAudioBackend(std::string CaptureFile, std::string PlaybackFile, bool LoopCapture, bool AppendPlayback = false);

    std::string GetName() override { return "file"; }
    std::vector<std::string> GetCaptureDevices() override;
    std::vector<std::string> GetPlaybackDevices() override;
    // Throws quorel::Error when the capture file cannot be read or is not in call format.
    std::unique_ptr<IWaveIn> OpenWaveIn(int32_t Id, uint32_t Rate) override;
    // The first open playback device writes PlaybackFile; one opened while another is
    // still open writes "<name>-2.wav", "<name>-3.wav" ... so that no two share a file.
    // Appending, a device goes on with the first of these files not open now that it
    // wrote before at its rate, or that it did not write at all.
    std::unique_ptr<IWaveOut> OpenWaveOut(int32_t Id, uint32_t Rate) override;

    // Called by a closing playback device.
    void ReleaseFile(const std::string& Name);

private:
    // The file for a device at Rate, and whether it adds to what is in it.
    std::pair<std::string, bool> ClaimFile(uint32_t Rate);

    const std::string FCaptureFile;
    const std::string FPlaybackFile;
    const bool FLoopCapture;
    const bool FAppendPlayback;
    std::mutex FLock;  // guards FOpenFiles and FRates; devices open and close on their own threads
    std::set<std::string> FOpenFiles;
    std::map<std::string, uint32_t> FRates;  // the files written so far, with their rates
};

}  // namespace quorel
