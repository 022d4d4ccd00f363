/*
 * Gives a call its speaker and microphone and takes them away again; StartMedia and StopMedia only
 * delegate to the static helpers, which other handlers can call directly.
 */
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

TCallDevices TSipEventHandlerBase::OpenCallDevices(const ISipCallPtr& Call, const IAudioBackendPtr& Backend)
{
    // The handler's own back end is used only when it is non-null.
    const IAudioBackendPtr backend = Backend ? Backend : GetAudioBackend();
    TCallDevices devices{std::make_shared<TSpeaker>(Call->GetAudioOutDeviceID(), backend),
                         std::make_shared<TMicrophone>(Call->GetAudioInDeviceID(), backend)};
    Call->SetSpeaker(devices.Speaker);
    Call->SetMicrophone(devices.Microphone);
    devices.Microphone->SetCall(Call);
    return devices;
}

void TSipEventHandlerBase::ReleaseCallDevices(const ISipCallPtr& Call)
{
    // The microphone's link back to the call is cut before the call drops the microphone; the
    // speaker is cleared whether or not a microphone was found.
    if (const ISipMicrophonePtr microphone = Call->GetMicrophone()) {
        microphone->SetCall(nullptr);
        Call->SetMicrophone(nullptr);
    }
    Call->SetSpeaker(nullptr);
}

}  // namespace quorel
