// The sound device layer: numbered capture and playback devices with names (−1 is the
// default device), opened for 16-bit mono PCM at the rate the caller plays (8000 Hz for
// calls, 22050 Hz for the ring). A back end (PortAudio, null, file) provides the devices;
// the process uses one, chosen by the application or by the environment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/threadpriority.h"
#include "media/audioframe.h"

namespace quorel {

constexpr int32_t kDefaultDevice = -1;
// Calls capture and play whole frames at kCallRate; the ring plays at 22050 Hz.
constexpr uint32_t kRingRate = 22050;
// The rates a device may be opened at.
constexpr uint32_t kMinDeviceRate = 1000;
constexpr uint32_t kMaxDeviceRate = 192000;

// Failures to open a device, with the texts users of sound devices know.
inline constexpr const char* kErrBadDeviceId = "Specified device identifier is out of range.";
inline constexpr const char* kErrAllocated = "Specified resource is already allocated.";
inline constexpr const char* kErrNoDriver = "No device driver is present.";
inline constexpr const char* kErrNoMemory = "Unable to allocate or lock memory.";
inline constexpr const char* kErrBadFormat = "Attempted to open with an unsupported waveform-audio format.";

// An open capture device. Read is called by one thread, Stop by any.
class IWaveIn {
public:
    virtual ~IWaveIn() = default;
    // Blocks until Count samples have been captured and copies them, in order. False once
    // Stop was called or the device failed; then nothing is copied.
    virtual bool Read(int16_t* Samples, size_t Count) = 0;
    // Ends capture: a blocked or later Read returns false at once.
    virtual void Stop() = 0;
};

// An open playback device. Write is called by one thread, Stop by any.
class IWaveOut {
public:
    virtual ~IWaveOut() = default;
    // Queues Count samples to play right after those written before and blocks until the
    // device has taken them, which paces the writer at the rate of the sound. False once
    // Stop was called or the device failed.
    virtual bool Write(const int16_t* Samples, size_t Count) = 0;
    // Silences the device at once, dropping queued audio; a blocked Write returns false.
    virtual void Stop() = 0;
};

class IAudioBackend {
public:
    virtual ~IAudioBackend() = default;
    virtual std::string GetName() = 0;
    // Device names in device-number order.
    virtual std::vector<std::string> GetCaptureDevices() = 0;
    virtual std::vector<std::string> GetPlaybackDevices() = 0;
    // Open device Id (kDefaultDevice for the default) for mono 16-bit audio at Rate.
    // Throw quorel::Error with one of the kErr texts above (or the back end's own text).
    virtual std::unique_ptr<IWaveIn> OpenWaveIn(int32_t Id, uint32_t Rate) = 0;
    virtual std::unique_ptr<IWaveOut> OpenWaveOut(int32_t Id, uint32_t Rate) = 0;
};
using IAudioBackendPtr = std::shared_ptr<IAudioBackend>;

// How to build a back end: "portaudio", "null" or "file"; the file back end captures from
// CaptureFile (a 16-bit mono 8 kHz WAV file; silence when empty), looping it or going on
// with silence after its end, and plays into PlaybackFile (nothing written when empty).
// With AppendPlayback a playback device opened after another has closed adds to the file
// that one wrote (at the same rate) instead of starting it afresh.
struct TAudioSettings {
    std::string Backend = "portaudio";
    std::string CaptureFile;
    std::string PlaybackFile;
    bool LoopCapture = true;
    bool AppendPlayback = false;
};

// QUOREL_AUDIO (back end), QUOREL_AUDIO_IN, QUOREL_AUDIO_OUT (file names) and
// QUOREL_AUDIO_LOOP ("0" ends the capture file instead of looping it).
TAudioSettings AudioSettingsFromEnvironment();
// Throws quorel::Error for an unknown back end name.
IAudioBackendPtr CreateAudioBackend(const TAudioSettings& Settings);

// The process's back end: the one last set, otherwise built from the environment on
// first use. Devices opened earlier keep the back end they were opened on.
IAudioBackendPtr GetAudioBackend();
void SetAudioBackend(IAudioBackendPtr Backend);

// Device enumeration on the process's back end.
int32_t WaveInGetNumDevs();
int32_t WaveOutGetNumDevs();
std::string WaveInGetDevName(int32_t Id);  // empty for a number out of range
std::string WaveOutGetDevName(int32_t Id);
// The number of the first device with exactly this name, kDefaultDevice when none has it.
int32_t FindWaveInDevice(const std::string& Name);
int32_t FindWaveOutDevice(const std::string& Name);

// Real-time scheduling for a capture or playback thread, a step above the socket threads
// that only hand packets on; best effort.
inline void SetAudioThreadPriority()
{
    RaiseThreadPriority(10);
}

}  // namespace quorel
