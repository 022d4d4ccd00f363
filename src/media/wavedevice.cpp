// Choosing the process's audio back end and enumerating its devices.
#include "media/wavedevice.h"

#include <mutex>

#include "base/error.h"
#include "base/process.h"
#include "media/audio_file.h"
#include "media/audio_null.h"
#include "media/audio_portaudio.h"

namespace quorel {

namespace {

// The process's back end, like a sound card: one for all calls and the ring. The lock
// guards only the pointer; devices hold their own reference to the back end they use.
struct TProcessBackend {
    // Serializes the lazy creation in GetAudioBackend against replacement by SetAudioBackend.
    std::mutex Lock;
    IAudioBackendPtr Backend;
};

TProcessBackend& ProcessBackend()
{
    // A function-local static is initialized once, and C++ makes that first initialization
    // thread-safe.
    static TProcessBackend backend;
    return backend;
}

// Exact, case-sensitive comparison that returns the first match. An unknown name gives
// kDefaultDevice, so it opens the default device.
int32_t FindName(const std::vector<std::string>& names, const std::string& name)
{
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == name)
            return static_cast<int32_t>(i);
    return kDefaultDevice;
}

std::string NameAt(const std::vector<std::string>& names, int32_t id)
{
    // Negative numbers, kDefaultDevice included, give an empty name.
    return id >= 0 && static_cast<size_t>(id) < names.size() ? names[id] : std::string();
}

}  // namespace

TAudioSettings AudioSettingsFromEnvironment()
{
    TAudioSettings settings;
    // An unset or empty QUOREL_AUDIO keeps the default "portaudio".
    if (const std::string backend = EnvironmentValue("QUOREL_AUDIO"); !backend.empty())
        settings.Backend = backend;
    settings.CaptureFile = EnvironmentValue("QUOREL_AUDIO_IN");
    settings.PlaybackFile = EnvironmentValue("QUOREL_AUDIO_OUT");
    // Any value other than exactly "0", including an empty one, keeps looping.
    settings.LoopCapture = EnvironmentValue("QUOREL_AUDIO_LOOP") != "0";
    // AppendPlayback is not read from the environment and stays false.
    return settings;
}

IAudioBackendPtr CreateAudioBackend(const TAudioSettings& Settings)
{
    // Names must match exactly, including case.
    if (Settings.Backend == "portaudio")
        return std::make_shared<TPortAudioBackend>();
    if (Settings.Backend == "null")
        return std::make_shared<TNullAudioBackend>();
    if (Settings.Backend == "file")
        return std::make_shared<TFileAudioBackend>(Settings.CaptureFile, Settings.PlaybackFile, Settings.LoopCapture,
                                                   Settings.AppendPlayback);
    throw Error("Unknown audio back end \"" + Settings.Backend + "\" (use portaudio, null or file)");
}

IAudioBackendPtr GetAudioBackend()
{
    TProcessBackend& process = ProcessBackend();
    std::lock_guard lock(process.Lock);
    // Built under the lock, so concurrent first callers share one back end. If CreateAudioBackend
    // throws, the pointer stays null and the next call tries again.
    if (!process.Backend)
        process.Backend = CreateAudioBackend(AudioSettingsFromEnvironment());
    // Callers hold their own reference, so a later SetAudioBackend does not take the back end away
    // from them.
    return process.Backend;
}

void SetAudioBackend(IAudioBackendPtr Backend)
{
    TProcessBackend& process = ProcessBackend();
    std::lock_guard lock(process.Lock);
    // A null pointer makes the next GetAudioBackend build a back end from the environment again.
    process.Backend = std::move(Backend);
}

int32_t WaveInGetNumDevs()
{
    // Each enumeration call fetches the full list from whatever back end is current at that
    // moment.
    return static_cast<int32_t>(GetAudioBackend()->GetCaptureDevices().size());
}

int32_t WaveOutGetNumDevs()
{
    return static_cast<int32_t>(GetAudioBackend()->GetPlaybackDevices().size());
}

std::string WaveInGetDevName(int32_t Id)
{
    return NameAt(GetAudioBackend()->GetCaptureDevices(), Id);
}

std::string WaveOutGetDevName(int32_t Id)
{
    return NameAt(GetAudioBackend()->GetPlaybackDevices(), Id);
}

int32_t FindWaveInDevice(const std::string& Name)
{
    return FindName(GetAudioBackend()->GetCaptureDevices(), Name);
}

int32_t FindWaveOutDevice(const std::string& Name)
{
    return FindName(GetAudioBackend()->GetPlaybackDevices(), Name);
}

}  // namespace quorel
