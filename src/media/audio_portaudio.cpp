// PortAudio device enumeration and opening. Device numbers count only the devices that
// can capture (or play), in PortAudio's order.
#include "media/audio_portaudio.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <portaudio.h>

#include <algorithm>

#include "base/error.h"
#include "media/audio_portaudio_stream.h"

namespace quorel {

namespace {

// The channels the device can capture (Input) or play; 0 when it cannot.
int MaxChannels(const PaDeviceInfo* info, bool Input)
{
    if (info == nullptr)
        return 0;
    return Input ? info->maxInputChannels : info->maxOutputChannels;
}

// PortAudio's index of our capture (Input) or playback device number Id.
PaDeviceIndex DeviceIndex(int32_t Id, bool Input)
{
    if (Id == kDefaultDevice) {
        const PaDeviceIndex device = Input ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
        if (device == paNoDevice)
            throw Error(kErrNoDriver);
        return device;
    }
    int32_t number = 0;
    const PaDeviceIndex count = Pa_GetDeviceCount();
    for (PaDeviceIndex i = 0; i < count; ++i)
        if (MaxChannels(Pa_GetDeviceInfo(i), Input) > 0 && number++ == Id)
            return i;
    throw Error(kErrBadDeviceId);
}

std::vector<std::string> DeviceNames(bool Input)
{
    std::vector<std::string> names;
    const PaDeviceIndex count = Pa_GetDeviceCount();
    for (PaDeviceIndex i = 0; i < count; ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (MaxChannels(info, Input) > 0)
            names.emplace_back(info->name != nullptr ? info->name : "");
    }
    return names;
}

bool Supported(PaDeviceIndex device, bool input, int channels, double rate)
{
    const PaStreamParameters params = StreamParameters(device, input, channels);
    return Pa_IsFormatSupported(input ? &params : nullptr, input ? nullptr : &params, rate) == paFormatIsSupported;
}

// Prefers the asked rate in mono; otherwise the device's own rate, then stereo.
std::unique_ptr<TPortAudioStream> Open(const std::shared_ptr<TPortAudioBackend>& backend, bool initialized, int32_t Id,
                                       uint32_t Rate, bool input)
{
    if (!initialized)
        throw Error(kErrNoDriver);
    if (Rate < kMinDeviceRate || Rate > kMaxDeviceRate)
        throw Error(kErrBadFormat);
    PaDeviceIndex device;
    double deviceRate = 0;
    int channels = 0;
    {
        std::lock_guard api(backend->ApiLock());
        device = DeviceIndex(Id, input);
        const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
        const int maxChannels = MaxChannels(info, input);
        const double rates[2] = {static_cast<double>(Rate), info->defaultSampleRate};
        for (int ch = 1; ch <= std::min(2, maxChannels) && channels == 0; ++ch)
            for (const double rate : rates)
                if (channels == 0 && rate > 0 && Supported(device, input, ch, rate)) {
                    channels = ch;
                    deviceRate = rate;
                }
    }
    if (channels == 0)
        throw Error(kErrBadFormat);
    return std::make_unique<TPortAudioStream>(backend, device, input, channels, deviceRate, Rate);
}

// The libraries under PortAudio print every device they probe and miss (a hundred lines
// on a machine without sound); what matters, a device that is not there, reaches the user
// in the words of the errors of opening it.
void QuietAlsa(const char*, int, const char*, int, const char*, ...)
{
}
void QuietJack(const char*)
{
}

}  // namespace

TPortAudioBackend::TPortAudioBackend()
{
    snd_lib_error_set_handler(QuietAlsa);
    jack_set_error_function(QuietJack);
    jack_set_info_function(QuietJack);
    FInitialized = Pa_Initialize() == paNoError;
}

TPortAudioBackend::~TPortAudioBackend()
{
    if (FInitialized)
        Pa_Terminate();
}

std::vector<std::string> TPortAudioBackend::GetCaptureDevices()
{
    std::lock_guard api(FApiLock);
    return FInitialized ? DeviceNames(true) : std::vector<std::string>{};
}

std::vector<std::string> TPortAudioBackend::GetPlaybackDevices()
{
    std::lock_guard api(FApiLock);
    return FInitialized ? DeviceNames(false) : std::vector<std::string>{};
}

std::unique_ptr<IWaveIn> TPortAudioBackend::OpenWaveIn(int32_t Id, uint32_t Rate)
{
    return Open(shared_from_this(), FInitialized, Id, Rate, true);
}

std::unique_ptr<IWaveOut> TPortAudioBackend::OpenWaveOut(int32_t Id, uint32_t Rate)
{
    return Open(shared_from_this(), FInitialized, Id, Rate, false);
}

}  // namespace quorel
