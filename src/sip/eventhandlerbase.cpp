#include "sip/eventhandlerbase.h"

#include "media/microphone.h"
#include "media/speaker.h"

namespace quorel {

void TSipEventHandlerBase::StartMedia(const ISipCallPtr& Call)
{
    OpenCallDevices(Call, FBackend);
}

void TSipEventHandlerBase::StopMedia(const ISipCallPtr& Call)
{
    ReleaseCallDevices(Call);
}

void TSipEventHandlerBase::OpenCallDevices(const ISipCallPtr& Call, const IAudioBackendPtr& Backend)
{
    const IAudioBackendPtr backend = Backend ? Backend : GetAudioBackend();
    Call->SetSpeaker(std::make_shared<TSpeaker>(Call->GetAudioOutDeviceID(), backend));
    const auto microphone = std::make_shared<TMicrophone>(Call->GetAudioInDeviceID(), backend);
    Call->SetMicrophone(microphone);
    microphone->SetCall(Call);
}

void TSipEventHandlerBase::ReleaseCallDevices(const ISipCallPtr& Call)
{
    if (const ISipMicrophonePtr microphone = Call->GetMicrophone()) {
        microphone->SetCall(nullptr);
        Call->SetMicrophone(nullptr);
    }
    Call->SetSpeaker(nullptr);
}

}  // namespace quorel
