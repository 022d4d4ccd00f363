/*
 * Turns the engine's reports into TSipClientEvent objects and hands each to the shared window
 * handle. The handle posts an event to the hidden window under its lock, or drops it once Close
 * has run. Media start and stop go straight to the base handler's device functions; only a device
 * that fails to open becomes an event.
 */
#include "client/clientevents.h"

#include <QCoreApplication>

#include "base/text.h"
#include "media/microphone.h"
#include "media/speaker.h"
#include "sip/eventhandlerbase.h"

namespace quorel {
namespace {

// How the user knows a device: by the name the device lists show, "Default" for the default.
std::string DeviceName(int32_t Id, const std::string& Name)
{
    // Example: Id 3 with no listed name shows as "number 3".
    if (Id == kDefaultDevice)
        return "Default";
    return Name.empty() ? "number " + std::to_string(Id) : Name;
}

}  // namespace

TFinalResponse FinalResponseOf(ISipCall& Call)
{
    const std::string reason = Call.GetReason();
    // Only a three-character reason is read as a number: "486" gives 486, while "Busy" or "abc"
    // give 0. With 0 the response stays empty and the phrase is not read.
    const int32_t code = reason.size() == 3 ? NumberOr(reason, 0) : 0;
    if (code == 0)
        return {};
    return {code, Call.GetReasonPhrase()};
}

void TClientWindowHandle::Post(std::unique_ptr<TSipClientEvent> Event)
{
    // Holding the lock across postEvent keeps Close from clearing FWindow during a post. When the
    // window is closed, Event is deleted on return, which gives back the call or account reference
    // it held; release hands ownership to Qt only when posting.
    std::lock_guard lock(FLock);
    if (FWindow)
        QCoreApplication::postEvent(FWindow, Event.release());
}

void TClientWindowHandle::Close()
{
    std::lock_guard lock(FLock);
    // From here on every Post deletes its event instead of posting it.
    FWindow = nullptr;
}

void TSipClientEventHandler::PostCall(TSipClientMessage Message, const ISipCallPtr& Call, int32_t WParam)
{
    FWindowHandle->Post(std::make_unique<TSipClientEvent>(Message, WParam, Call, nullptr, nullptr));
}

void TSipClientEventHandler::PostText(TSipClientMessage Message, const ISipCallPtr& Call, const std::string& Text)
{
    FWindowHandle->Post(
        std::make_unique<TSipClientEvent>(Message, 0, Call, nullptr, std::make_shared<TLogMessage>(Text)));
}

void TSipClientEventHandler::PostAccount(TSipClientMessage Message, const ISipAccountPtr& Account)
{
    FWindowHandle->Post(std::make_unique<TSipClientEvent>(Message, 0, nullptr, Account, nullptr));
}

void TSipClientEventHandler::NotifyInvite(const ISipCallPtr& Call)
{
    PostCall(WM_SIP_INVITE, Call);
}
void TSipClientEventHandler::NotifyRingback(const ISipCallPtr& Call)
{
    PostCall(WM_SIP_RINGBACK, Call);
}
void TSipClientEventHandler::NotifySilence(const ISipCallPtr& Call)
{
    PostCall(WM_SIP_SILENCE, Call);
}
void TSipClientEventHandler::NotifyInviteOk(const ISipCallPtr& Call)
{
    PostCall(WM_SIP_INVITE_OK, Call);
}
void TSipClientEventHandler::NotifyBye(const ISipCallPtr& Call)
{
    // Read now: the engine keeps the response before the call becomes inactive.
    FWindowHandle->Post(
        std::make_unique<TSipClientEvent>(WM_SIP_BYE, 0, Call, nullptr, nullptr, FinalResponseOf(*Call)));
}
void TSipClientEventHandler::NotifyWavStopped(const ISipCallPtr& Call)
{
    PostCall(WM_SIP_WAV_STOPPED, Call);
}

void TSipClientEventHandler::NotifyDtmf(const ISipCallPtr& Call, char Digit)
{
    // Through unsigned char, a digit byte above 127 still gives a positive WParam.
    PostCall(WM_SIP_DTMF, Call, static_cast<unsigned char>(Digit));
}

void TSipClientEventHandler::NotifyRegistrationOk(const ISipAccountPtr& Account)
{
    PostAccount(WM_SIP_REGISTRATION_OK, Account);
}

void TSipClientEventHandler::NotifyRegistrationBye(const ISipAccountPtr& Account)
{
    PostAccount(WM_SIP_REGISTRATION_BYE, Account);
}

void TSipClientEventHandler::NotifyLog(const std::string& Text)
{
    // A log event carries no call, only its text.
    PostText(WM_SIP_LOG, nullptr, Text);
}

void TSipClientEventHandler::StartMedia(const ISipCallPtr& Call)
{
    const TCallDevices devices = TSipEventHandlerBase::OpenCallDevices(Call, nullptr);
    // A non-empty error text marks a device that failed to open; the report names it by the call's
    // device id and the list's name for that id.
    if (const std::string error = devices.Microphone->GetErrorText(); !error.empty()) {
        const int32_t in = Call->GetAudioInDeviceID();
        PostText(WM_SIP_DEVICE_ERROR, Call,
                 "Microphone \"" + DeviceName(in, WaveInGetDevName(in)) + "\" failed: " + error);
    }
    // Checked on its own, so a failed microphone and a failed speaker post two events.
    if (const std::string error = devices.Speaker->GetErrorText(); !error.empty()) {
        const int32_t out = Call->GetAudioOutDeviceID();
        PostText(WM_SIP_DEVICE_ERROR, Call,
                 "Speaker \"" + DeviceName(out, WaveOutGetDevName(out)) + "\" failed: " + error);
    }
}

void TSipClientEventHandler::StopMedia(const ISipCallPtr& Call)
{
    TSipEventHandlerBase::ReleaseCallDevices(Call);
}

}  // namespace quorel
