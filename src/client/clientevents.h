// The road from the engine's threads to the application's thread: the event handler the
// client gives its engine posts every report as a Qt event, numbered 4148 to 4157, to the
// client's hidden window, carrying one counted reference to its call, account or log text.
// StartMedia and StopMedia are not reports: they open and release a call's devices at once,
// on the calling thread; a device that fails to open is reported as event 4158, with the
// call and a text naming the device and the failure. The end of a call (4150) carries the
// final response that ended it, as it stood when the call became inactive.
#pragma once

#include <QEvent>
#include <QObject>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "sip/sipints.h"

namespace quorel {

// Event numbers of the hidden window.
enum TSipClientMessage : int {
    WM_SIP_LOG = 4148,
    WM_SIP_INVITE = 4149,
    WM_SIP_BYE = 4150,
    WM_SIP_INVITE_OK = 4151,
    WM_SIP_REGISTRATION_OK = 4152,
    WM_SIP_REGISTRATION_BYE = 4153,
    WM_SIP_DTMF = 4154,
    WM_SIP_WAV_STOPPED = 4155,
    WM_SIP_RINGBACK = 4156,
    WM_SIP_SILENCE = 4157,
    WM_SIP_DEVICE_ERROR = 4158,
};

// A text travelling through the event queue: a log text, or the words of a device failure.
class ILogMessage {
public:
    virtual ~ILogMessage() = default;
    virtual std::string GetText() = 0;
};
using ILogMessagePtr = std::shared_ptr<ILogMessage>;

class TLogMessage : public ILogMessage {
public:
    explicit TLogMessage(std::string AText) : FText(std::move(AText)) {}
    std::string GetText() override { return FText; }

private:
    std::string FText;
};

// The final response that ended a call: its status code, 0 when none ended it (a BYE or
// CANCEL of the far end, a call we gave up), and its reason phrase as the far end wrote it
// (empty when the engine chose the status itself, as 408 when no answer came).
struct TFinalResponse {
    int32_t Code = 0;
    std::string Reason;
};

// The final response kept on Call.
TFinalResponse FinalResponseOf(ISipCall& Call);

// One posted notification. It owns the one reference that came with it: handling the
// event and then deleting it gives the reference back, and so does Qt deleting an event
// that was never handled because its window went away.
class TSipClientEvent : public QEvent {
public:
    TSipClientEvent(TSipClientMessage Message, int32_t AWParam, ISipCallPtr ACall, ISipAccountPtr AAccount,
                    ILogMessagePtr ALog, TFinalResponse AResponse = {})
        : QEvent(QEvent::Type(Message)),
          WParam(AWParam),
          Call(std::move(ACall)),
          Account(std::move(AAccount)),
          Log(std::move(ALog)),
          Response(std::move(AResponse))
    {
    }

    const int32_t WParam;  // the digit's character code for WM_SIP_DTMF, else 0
    const ISipCallPtr Call;
    const ISipAccountPtr Account;
    const ILogMessagePtr Log;
    const TFinalResponse Response;  // of WM_SIP_BYE
};

// The address of the hidden window, shared by the client and every handler it gave out.
// The client closes it before the window goes, so a report made later (by an engine or a
// call that outlives the client) is dropped instead of posted to a destroyed object.
class TClientWindowHandle {
public:
    explicit TClientWindowHandle(QObject* AWindow) : FWindow(AWindow) {}

    // Posts Event to the window, or deletes it when the window is closed.
    void Post(std::unique_ptr<TSipClientEvent> Event);
    void Close();

private:
    std::mutex FLock;  // guards FWindow; held across a post so that Close waits for it
    QObject* FWindow;
};
using TClientWindowHandlePtr = std::shared_ptr<TClientWindowHandle>;

class TSipClientEventHandler : public ISipEventHandler {
public:
    explicit TSipClientEventHandler(TClientWindowHandlePtr AWindowHandle) : FWindowHandle(std::move(AWindowHandle)) {}

    void NotifyInvite(const ISipCallPtr& Call) override;
    void NotifyRingback(const ISipCallPtr& Call) override;
    void NotifySilence(const ISipCallPtr& Call) override;
    void NotifyDtmf(const ISipCallPtr& Call, char Digit) override;
    void NotifyInviteOk(const ISipCallPtr& Call) override;
    void NotifyBye(const ISipCallPtr& Call) override;
    void NotifyWavStopped(const ISipCallPtr& Call) override;
    void NotifyRegistrationOk(const ISipAccountPtr& Account) override;
    void NotifyRegistrationBye(const ISipAccountPtr& Account) override;
    void NotifyLog(const std::string& Text) override;
    // Open the call's speaker and microphone and attach the microphone to the call, and
    // post WM_SIP_DEVICE_ERROR for each of them that could not be opened (the call then
    // runs on silence); StopMedia detaches and drops them. Both run on the caller's thread.
    void StartMedia(const ISipCallPtr& Call) override;
    void StopMedia(const ISipCallPtr& Call) override;

private:
    void PostCall(TSipClientMessage Message, const ISipCallPtr& Call, int32_t WParam = 0);
    void PostAccount(TSipClientMessage Message, const ISipAccountPtr& Account);
    void PostText(TSipClientMessage Message, const ISipCallPtr& Call, const std::string& Text);

    const TClientWindowHandlePtr FWindowHandle;
};

}  // namespace quorel
