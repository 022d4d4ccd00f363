// TSipClient: the face of the SIP stack towards an application. While active it owns one
// engine, forwards the application's requests to it and raises the engine's reports as
// events on the application's thread (the thread the client lives on), through a hidden
// window that receives them as posted Qt events (clientevents.h).
//
// Threads: every operation and every event runs on the application's thread. The client
// also calls the engine's CheckTimeouts once a second while active, from a timer on that
// same thread: that is where every other engine operation runs, so a timeout that ends a
// call or renews a registration is ordered with what the user does, and the release of a
// call's devices happens where the user's own hang-up would do it.
//
// OnBye, OnCallEnded and OnRingback are raised under the call's lock: their handlers may
// read the call but must not call operations that take the engine's lists (hang-up,
// release); do such work after the handler returns.
#pragma once

#include <QObject>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "client/clientevents.h"
#include "client/devicelists.h"
#include "sip/sipints.h"

namespace quorel {

using TOnLog = std::function<void(QObject* Sender, const std::string& Text)>;
using TOnCallEvent = std::function<void(QObject* Sender, const ISipCallPtr& ACall)>;
using TOnInvite = TOnCallEvent;
using TOnInviteOk = TOnCallEvent;
using TOnWavStopped = TOnCallEvent;
using TOnBye = TOnCallEvent;
using TOnCallEnded = std::function<void(QObject* Sender, const ISipCallPtr& ACall, const TFinalResponse& Response)>;
using TOnRingback = TOnCallEvent;
using TOnSilence = TOnCallEvent;
using TOnDtmf = std::function<void(QObject* Sender, const ISipCallPtr& ACall, const std::string& Dtmf)>;
using TOnAccountEvent = std::function<void(QObject* Sender, const ISipAccountPtr& AAccount)>;
using TOnRegistrationOk = TOnAccountEvent;
using TOnRegistrationBye = TOnAccountEvent;
using TOnException = std::function<void(QObject* Sender, const std::string& Message)>;
// A sound device of ACall could not be opened; Text names the device and the failure.
using TOnDeviceError = std::function<void(QObject* Sender, const ISipCallPtr& ACall, const std::string& Text)>;

inline constexpr const char* kErrEngineNotActive = "SIP engine is not active.";

class TSipClient : public QObject {
public:
    explicit TSipClient(QObject* AOwner = nullptr);
    ~TSipClient() override;
    TSipClient(const TSipClient&) = delete;
    TSipClient& operator=(const TSipClient&) = delete;

    // Events; each may be left empty.
    TOnLog OnLog;
    TOnInvite OnInvite;
    TOnInviteOk OnInviteOk;
    TOnDtmf OnDtmf;
    TOnWavStopped OnWavStopped;
    TOnBye OnBye;
    // Raised right after every OnBye, also under the call's lock, with the final response
    // that ended the call.
    TOnCallEnded OnCallEnded;
    TOnRingback OnRingback;
    TOnSilence OnSilence;
    TOnRegistrationOk OnRegistrationOk;
    TOnRegistrationBye OnRegistrationBye;
    // Receives the message of an error that no caller could be given: an exception that an
    // event handler raised while handling a posted notification (the notification is done
    // with all the same), an error of the once-a-second maintenance (the maintenance goes on)
    // and one of deactivation (the client is inactive all the same). The last two also go to
    // OnLog.
    TOnException OnException;
    // A call's microphone or speaker failed to open; the call goes on with silence there.
    TOnDeviceError OnDeviceError;

    // Port settings take effect at the next activation; the DTMF method is that of every
    // send that names none.
    int32_t GetLocalPort() const { return FLocalPort; }
    void SetLocalPort(int32_t Value) { FLocalPort = Value; }
    int32_t GetRtpPortMin() const { return FRtpPortMin; }
    void SetRtpPortMin(int32_t Value) { FRtpPortMin = Value; }
    int32_t GetRtpPortMax() const { return FRtpPortMax; }
    void SetRtpPortMax(int32_t Value) { FRtpPortMax = Value; }
    TDtmfMethod GetDtmfMethod() const { return FDtmfMethod; }
    void SetDtmfMethod(TDtmfMethod Value) { FDtmfMethod = Value; }
    // The silence settings also reach an existing engine at once (for calls made later).
    int32_t GetSilenceThreshold() const { return FSilenceThreshold; }
    void SetSilenceThreshold(int32_t Value);
    int32_t GetSilenceTimeout() const { return FSilenceTimeout; }
    void SetSilenceTimeout(int32_t Value);
    // The most calls the application takes at once (its lines); 0, the default, for no
    // limit. A call arriving while that many have not ended is refused busy by the engine
    // without ringing and raises no OnInvite. Reaches an existing engine at once.
    int32_t GetMaxCalls() const { return FMaxCalls; }
    void SetMaxCalls(int32_t Value);

    bool GetActive() const { return FActive; }
    // True creates a fresh engine and starts it. When it cannot start (another program holds
    // the SIP port: the port is bound without address reuse, so a second phone cannot share
    // it) the client stays inactive with no engine and the error, which names the port
    // ("bind failed: SIP port 5075 is in use by another program"), reaches the caller; a
    // later activation tries again. False stops the engine (BYE to every call, un-REGISTER
    // every account, each tried even when another could not be sent) and drops it; it does
    // not throw: a send that failed is reported through OnLog and OnException.
    void SetActive(bool Value);

    // The engine, or null before the first activation. For inspection only.
    ISipEnginePtr GetSipEngine() const { return FSipEngine; }

    // Operations that need an engine throw kErrEngineNotActive when there is none.
    ISipAccountPtr AddAccount(const std::string& Server, const std::string& User, const std::string& Password,
                              const std::string& Proxy, const std::string& STUN);
    ISipCallPtr AddCall(const ISipAccountPtr& Account, const std::string& PhoneNumber, uint32_t InDevice,
                        uint32_t OutDevice);
    // Answers and raises OnInviteOk before returning.
    void AnswerCall(const ISipCallPtr& Call);
    void EndCall(const ISipCallPtr& Call);
    void HoldCall(const ISipCallPtr& Call);
    void UnHoldCall(const ISipCallPtr& Call);
    // Refuses with "486 Busy here", releases the call and raises OnBye before returning.
    void SendBusy(const ISipCallPtr& Call);
    // The same with another final answer, such as "480 Temporarily Unavailable".
    void DeclineCall(const ISipCallPtr& Call, const std::string& Status);
    // Blind transfer; for an incoming call that was still ringing OnBye is raised before
    // returning (and again when the engine ends the call).
    void TransferCall(const ISipCallPtr& Call, const std::string& PhoneNumber);
    // One key by Method: the whole text by RFC 2833 or INFO, in band the first character's
    // tone (nothing for a character without one), whose end OnWavStopped reports.
    void SendDtmf(const ISipCallPtr& Call, const std::string& Digit, TDtmfMethod Method);
    // The same by the client's DTMF method.
    void SendDtmf(const ISipCallPtr& Call, const std::string& Digit) { SendDtmf(Call, Digit, FDtmfMethod); }
    void PlayWavFile(const ISipCallPtr& Call, const std::string& FileName);
    // Plays the clip from its start.
    void PlayWavFile(const ISipCallPtr& Call, const IWavFilePtr& WavFile);
    void PlayText(const ISipCallPtr& Call, const std::string& Text, int32_t VoiceIndex);
    void StopWavFile(const ISipCallPtr& Call);
    // Stamps the account's registration time, then registers.
    void RegisterAccount(const ISipAccountPtr& Account);
    void UnRegisterAccount(const ISipAccountPtr& Account);
    void SendTextMessage(const ISipAccountPtr& Account, const std::string& PhoneNumber, const std::string& Text);
    // Payload types in order of preference; a new activation starts from the default list.
    void SetCodecs(const std::vector<int32_t>& Codecs);

    // A new, empty conference; attach it to calls with SetConference (and nil to detach).
    // Needs no engine.
    ISipConferencePtr CreateConference();
    // A new, empty recorder; attach it to a call with SetRecorder, save it with
    // SaveToFile. Needs no engine.
    ISipRecorderPtr CreateRecorder();

    IWaveInDeviceListPtr GetWaveInDeviceList();
    IWaveOutDeviceListPtr GetWaveOutDeviceList();

protected:
    bool event(QEvent* Event) override;

private:
    // Raises the event of one posted notification.
    void WndProc(TSipClientEvent& Message);
    // Raises OnBye and OnCallEnded.
    void RaiseBye(const ISipCallPtr& Call, const TFinalResponse& Response);
    // Runs Work; an error it raises goes to OnLog and OnException instead of the caller.
    void ReportErrors(const std::function<void()>& Work);
    void Report(const std::string& Text);
    ISipEngine& Engine();
    // A ringing call that was answered with a refusal: released, and its end raised.
    void Refused(ISipEngine& Engine, const ISipCallPtr& Call);
    // The in-band tone of sound Number as a clip of call audio.
    IWavFilePtr LoadToneClip(int32_t Number);

    ISipEnginePtr FSipEngine;
    int32_t FLocalPort = 5075;
    bool FActive = false;
    TClientWindowHandlePtr FWindowHandle;
    int32_t FRtpPortMin = 22000;
    int32_t FRtpPortMax = 24000;
    int32_t FSilenceThreshold = 500;
    int32_t FSilenceTimeout = 5000;
    int32_t FMaxCalls = 0;
    TDtmfMethod FDtmfMethod = dtmfInBand;
    std::mutex FCS;  // serialises LoadToneClip
    QTimer FTimeoutTimer;
};

}  // namespace quorel
