// Null devices: the pacer alone makes them behave like a sound card in time.
#include "media/audio_null.h"

#include <algorithm>

#include "base/error.h"
#include "media/audiopacer.h"

namespace quorel {

namespace {

// Delivers zeros at real time: each Read is held back by the pacer until Count samples at Rate are
// due, and a reader up to kCaptureMaxLagMs behind gets its frames at once before the clock
// restarts.
class TSilentWaveIn : public IWaveIn {
public:
    explicit TSilentWaveIn(uint32_t Rate) : FPacer(Rate, kCaptureMaxLagMs) {}
    bool Read(int16_t* Samples, size_t Count) override
    {
        // After Stop the wait returns false and Samples is left untouched.
        if (!FPacer.WaitFor(Count))
            return false;
        std::fill(Samples, Samples + Count, int16_t{0});
        return true;
    }
    void Stop() override { FPacer.Stop(); }

private:
    TAudioPacer FPacer;
};

class TDiscardWaveOut : public IWaveOut {
public:
    explicit TDiscardWaveOut(uint32_t Rate) : FPacer(Rate, kPlaybackMaxLagMs) {}
    // The samples are ignored, and only the wait is kept; after an idle spell longer than
    // kPlaybackMaxLagMs the clock starts again from now.
    bool Write(const int16_t*, size_t Count) override { return FPacer.WaitFor(Count); }
    void Stop() override { FPacer.Stop(); }

private:
    TAudioPacer FPacer;
};

}  // namespace

void CheckSingleDevice(int32_t Id, uint32_t Rate)
{
    // Only numbers 0 and kDefaultDevice name the one device, so Id 1 throws kErrBadDeviceId; a
    // rate outside kMinDeviceRate..kMaxDeviceRate throws kErrBadFormat.
    if (Id != 0 && Id != kDefaultDevice)
        throw Error(kErrBadDeviceId);
    if (Rate < kMinDeviceRate || Rate > kMaxDeviceRate)
        throw Error(kErrBadFormat);
}

std::unique_ptr<IWaveIn> OpenSilentWaveIn(uint32_t Rate)
{
    return std::make_unique<TSilentWaveIn>(Rate);
}

std::unique_ptr<IWaveOut> OpenDiscardWaveOut(uint32_t Rate)
{
    return std::make_unique<TDiscardWaveOut>(Rate);
}

std::vector<std::string> TNullAudioBackend::GetCaptureDevices()
{
    return {"Null capture"};
}

std::vector<std::string> TNullAudioBackend::GetPlaybackDevices()
{
    return {"Null playback"};
}

std::unique_ptr<IWaveIn> TNullAudioBackend::OpenWaveIn(int32_t Id, uint32_t Rate)
{
    // The check runs before anything is built, so a bad Id or Rate throws and no device is
    // returned.
    CheckSingleDevice(Id, Rate);
    return OpenSilentWaveIn(Rate);
}

std::unique_ptr<IWaveOut> TNullAudioBackend::OpenWaveOut(int32_t Id, uint32_t Rate)
{
    CheckSingleDevice(Id, Rate);
    return OpenDiscardWaveOut(Rate);
}

}  // namespace quorel
