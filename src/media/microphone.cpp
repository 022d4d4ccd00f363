// The capture thread reads whole frames from the device and delivers them in order; a
// failing frame handler does not stop capture.
#include "media/microphone.h"

#include "media/audio_null.h"

namespace quorel {

TMicrophoneThread::TMicrophoneThread(int32_t AID, TOnMicrophone AOnMicrophone, IAudioBackendPtr Backend)
    : FId(AID), FOnMicrophone(std::move(AOnMicrophone)), FBackend(std::move(Backend))
{
    FThread = std::thread(&TMicrophoneThread::Execute, this);
    std::unique_lock lock(FLock);
    FOpened.wait(lock, [this] { return FReady; });
}

TMicrophoneThread::~TMicrophoneThread()
{
    FDevice.Terminate();
    FThread.join();
}

std::string TMicrophoneThread::GetErrorText()
{
    std::lock_guard lock(FLock);
    return FErrorText;
}

void TMicrophoneThread::Execute()
{
    SetAudioThreadPriority();
    std::unique_ptr<IWaveIn> opened;
    std::string error;
    try {
        opened = FBackend->OpenWaveIn(FId, kCallRate);
    } catch (const std::exception& e) {
        error = e.what();
        opened = OpenSilentWaveIn(kCallRate);
    }
    IWaveIn* device = FDevice.Attach(std::move(opened));
    {
        std::lock_guard lock(FLock);
        FErrorText = error;
        FReady = true;
        FOpened.notify_all();
    }
    if (device == nullptr)
        return;
    int16_t frame[kFrameSamples];
    while (device->Read(frame, kFrameSamples)) {
        if (!FOnMicrophone)
            continue;
        try {
            FOnMicrophone(frame);
        } catch (...) {
            // One bad frame must not end the call's sending.
        }
    }
}

TMicrophone::TMicrophone(int64_t AID, IAudioBackendPtr Backend)
{
    FMicrophoneThread = std::make_unique<TMicrophoneThread>(
        static_cast<int32_t>(static_cast<uint32_t>(AID)), [this](int16_t* Frame) { OnFrame(Frame); },
        std::move(Backend));
}

TMicrophone::~TMicrophone()
{
    FMicrophoneThread.reset();
    std::lock_guard lock(FCS);
    FCall.reset();
}

IMediaCallPtr TMicrophone::GetCall()
{
    std::lock_guard lock(FCS);
    return FCall;
}

void TMicrophone::SetCall(const IMediaCallPtr& Call)
{
    std::lock_guard lock(FCS);
    FCall = Call;
}

void TMicrophone::OnFrame(int16_t* Frame)
{
    // The local reference keeps the call alive while it handles the frame.
    if (const IMediaCallPtr call = GetCall())
        call->SendAudioFrame(Frame);
}

}  // namespace quorel
