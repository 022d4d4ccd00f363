/*
 * Implements the client: application requests are checked for an engine by Engine() and forwarded
 * to it, and the engine's notifications come back as posted Qt events that event() and WndProc
 * turn into the application's callbacks. Settings live in fields so that each new engine gets them
 * at activation, and some also reach a running engine. A one-second timer drives the engine's
 * timeouts on the client's thread while active. Errors that no caller can receive (timer ticks,
 * deactivation, event handlers) are caught and sent to OnLog and OnException, so no exception
 * crosses Qt's event loop.
 */
#include "client/sipclient.h"

#include <exception>
#include <utility>

#include "base/error.h"
#include "clips/recorder.h"
#include "clips/sounds.h"
#include "clips/wavfiles.h"
#include "media/conference.h"
#include "net/udp.h"
#include "sip/datetime.h"
#include "sip/lockguard.h"

namespace quorel {

namespace {

constexpr int kCheckTimeoutsIntervalMs = 1000;

}  // namespace

TSipClient::TSipClient(QObject* AOwner) : QObject(AOwner), FWindowHandle(std::make_shared<TClientWindowHandle>(this))
{
    // Set once here; SetActive starts the timer only after the engine has started, and stops it on
    // deactivation.
    FTimeoutTimer.setInterval(kCheckTimeoutsIntervalMs);
    // Exceptions must not cross Qt's event loop: an error of the maintenance is reported
    // and the timer goes on.
    connect(&FTimeoutTimer, &QTimer::timeout, this, [this] {
        ReportErrors([this] {
            // A tick with no engine, or with an inactive one, does nothing.
            if (FSipEngine && FSipEngine->GetActive())
                FSipEngine->CheckTimeouts();
        });
    });
}

TSipClient::~TSipClient()
{
    // Stopped first, so no tick can reach the engine while it is being stopped and released.
    FTimeoutTimer.stop();
    try {
        // A destructor must not throw, so a failure to stop is caught here.
        if (FSipEngine && FSipEngine->GetActive())
            FSipEngine->SetActive(false);
    } catch (const std::exception& e) {
        // The owner is going away and cannot be called back: the error goes to Qt's log.
        qWarning("SIP client: %s", e.what());
    }
    // The engine is released before the window handle is closed, so reports it posts while
    // stopping can still be queued to the window.
    FSipEngine.reset();
    // Reports made after this point are dropped; those still queued are deleted with the
    // window, giving back their references.
    FWindowHandle->Close();
}

void TSipClient::SetSilenceThreshold(int32_t Value)
{
    // Kept so that the next engine gets it at activation.
    FSilenceThreshold = Value;
    if (FSipEngine)
        FSipEngine->SetSilenceThreshold(Value);
}

void TSipClient::SetSilenceTimeout(int32_t Value)
{
    FSilenceTimeout = Value;
    if (FSipEngine)
        FSipEngine->SetSilenceTimeout(Value);
}

void TSipClient::Report(const std::string& Text)
{
    // Either handler may be empty; when both are set, OnLog gets the text before OnException.
    if (OnLog)
        OnLog(this, Text);
    if (OnException)
        OnException(this, Text);
}

void TSipClient::ReportErrors(const std::function<void()>& Work)
{
    try {
        Work();
    } catch (const std::exception& e) {
        Report(e.what());
    } catch (...) {
        // Anything thrown that is not a std::exception is reported with this fixed text.
        Report("unknown error");
    }
}

void TSipClient::SetMaxCalls(int32_t Value)
{
    FMaxCalls = Value;
    if (FSipEngine)
        FSipEngine->SetMaxCalls(Value);
}

void TSipClient::SetActive(bool Value)
{
    // Set before starting, and set back to false if the start fails.
    FActive = Value;
    if (!Value) {
        FTimeoutTimer.stop();
        // The engine sends every BYE and un-REGISTER it can, then stops; a send that failed
        // is reported, and the client is inactive all the same.
        const ISipEnginePtr engine = std::exchange(FSipEngine, nullptr);
        if (engine)
            ReportErrors([&engine] { engine->SetActive(false); });
        return;
    }
    // Each activation creates a fresh engine, so the codec list and any other engine state start
    // from the defaults.
    FSipEngine = CreateSipEngine(FLocalPort);
    // The handler posts to this client's window, which is how the engine's reports reach the
    // application's thread.
    FSipEngine->SetEventHandler(std::make_shared<TSipClientEventHandler>(FWindowHandle));
    // All settings are copied before the start, so the engine binds and allocates RTP ports with
    // the client's values.
    FSipEngine->SetSilenceThreshold(FSilenceThreshold);
    FSipEngine->SetSilenceTimeout(FSilenceTimeout);
    FSipEngine->SetMaxCalls(FMaxCalls);
    FSipEngine->SetRtpPortMin(FRtpPortMin);
    FSipEngine->SetRtpPortMax(FRtpPortMax);
    try {
        FSipEngine->SetActive(true);
    } catch (const std::exception& e) {
        // An engine without its socket would drop every send: none is kept, and a later
        // activation tries the port again.
        FActive = false;
        FSipEngine.reset();
        const std::string port = std::to_string(FLocalPort);
        // The engine's exact text "bind failed" is made more specific by asking whether the port
        // is taken. Any other error text gets the port appended: with port 5075, "socket error"
        // becomes "socket error (SIP port 5075)".
        throw Error(std::string(e.what()) == "bind failed"
                        ? "bind failed: SIP port " + port +
                              (UdpPortTaken(FLocalPort) ? " is in use by another program" : " cannot be used")
                        : std::string(e.what()) + " (SIP port " + port + ")");
    }
    // Reached only after a successful start.
    FTimeoutTimer.start();
}

ISipEngine& TSipClient::Engine()
{
    // Tests only that an engine exists; a failed activation leaves none, so this matches the
    // inactive state.
    if (!FSipEngine)
        throw Error(kErrEngineNotActive);
    return *FSipEngine;
}

ISipAccountPtr TSipClient::AddAccount(const std::string& Server, const std::string& User, const std::string& Password,
                                      const std::string& Proxy, const std::string& STUN)
{
    // The engine takes STUN first, so the argument order differs from this method's order.
    return Engine().AddAccount(STUN, Server, User, Password, Proxy);
}

ISipCallPtr TSipClient::AddCall(const ISipAccountPtr& Account, const std::string& PhoneNumber, uint32_t InDevice,
                                uint32_t OutDevice)
{
    return Engine().AddCall(Account, PhoneNumber, InDevice, OutDevice);
}

void TSipClient::AnswerCall(const ISipCallPtr& Call)
{
    Engine().AnswerCall(Call);
    // Raised only when the engine's answer returned without throwing.
    if (OnInviteOk)
        OnInviteOk(this, Call);
}

void TSipClient::EndCall(const ISipCallPtr& Call)
{
    Engine().EndCall(Call);
}
void TSipClient::HoldCall(const ISipCallPtr& Call)
{
    Engine().HoldCall(Call);
}
void TSipClient::UnHoldCall(const ISipCallPtr& Call)
{
    Engine().UnHoldCall(Call);
}

void TSipClient::SendBusy(const ISipCallPtr& Call)
{
    // The engine is looked up once, so the refusal and the release go to the same engine.
    ISipEngine& engine = Engine();
    engine.SendBusy(Call);
    Refused(engine, Call);
}

void TSipClient::DeclineCall(const ISipCallPtr& Call, const std::string& Status)
{
    ISipEngine& engine = Engine();
    engine.DeclineCall(Call, Status);
    Refused(engine, Call);
}

void TSipClient::Refused(ISipEngine& Engine, const ISipCallPtr& Call)
{
    // The call is released before its end is raised.
    Engine.ReleaseCall(Call);
    RaiseBye(Call, FinalResponseOf(*Call));
}

void TSipClient::RaiseBye(const ISipCallPtr& Call, const TFinalResponse& Response)
{
    // OnBye always comes before OnCallEnded.
    if (OnBye)
        OnBye(this, Call);
    if (OnCallEnded)
        OnCallEnded(this, Call, Response);
}

void TSipClient::TransferCall(const ISipCallPtr& Call, const std::string& PhoneNumber)
{
    // Read before the engine acts on the call, so the test sees the call as it was when the user
    // transferred it.
    const bool ringing = Call->GetCallType() == ctIncoming && Call->GetState() == csRinging;
    Engine().TransferCall(Call, PhoneNumber);
    if (ringing)
        RaiseBye(Call, FinalResponseOf(*Call));
}

void TSipClient::SendDtmf(const ISipCallPtr& Call, const std::string& Digit, TDtmfMethod Method)
{
    switch (Method) {
    case dtmfRFC2833: Engine().SendRfc2833Dtmf(Call, Digit); break;
    case dtmfSipInfo: Engine().SendInfoDtmf(Call, Digit); break;
    case dtmfInBand:
        // Only the first character is used in band. For "5#" only the tone of '5' plays; an empty
        // text, or a key for which ToneSoundForKey gives 0, plays nothing. This path needs no
        // engine.
        if (const int32_t sound = Digit.empty() ? 0 : ToneSoundForKey(Digit[0]))
            PlayWavFile(Call, LoadToneClip(sound));
        break;
    }
}

IWavFilePtr TSipClient::LoadToneClip(int32_t Number)
{
    // Guarded by FCS, so two callers never load tone clips at the same time.
    std::lock_guard lock(FCS);
    // The sound is a WAV image; reading it as one plays the tone without its header.
    const std::vector<uint8_t> image = SoundResource(Number);
    return TWavFile::CreateFromBuf(image.data(), image.size());
}

void TSipClient::PlayWavFile(const ISipCallPtr& Call, const std::string& FileName)
{
    Engine().PlayWavFile(Call, FileName);
}

void TSipClient::PlayWavFile(const ISipCallPtr& Call, const IWavFilePtr& WavFile)
{
    // Rewound, so a clip that was already played starts again from its beginning. The clip goes
    // straight to the call, without the engine.
    WavFile->SetPosition(0);
    Call->PlayWavFile(WavFile);
}

void TSipClient::PlayText(const ISipCallPtr& Call, const std::string& Text, int32_t VoiceIndex)
{
    Engine().PlayText(Call, Text, VoiceIndex);
}

void TSipClient::StopWavFile(const ISipCallPtr& Call)
{
    // A null clip stops the playback; no engine is needed.
    Call->PlayWavFile(nullptr);
}

void TSipClient::RegisterAccount(const ISipAccountPtr& Account)
{
    // The engine is looked up before the stamp, so an inactive client throws without touching the
    // account.
    ISipEngine& engine = Engine();
    Account->SetRegistrationTime(NowDateTime());
    engine.RegisterAccount(Account);
}

void TSipClient::UnRegisterAccount(const ISipAccountPtr& Account)
{
    Engine().UnRegisterAccount(Account);
}

void TSipClient::SendTextMessage(const ISipAccountPtr& Account, const std::string& PhoneNumber, const std::string& Text)
{
    Engine().SendTextMessage(Account, PhoneNumber, Text);
}

void TSipClient::SetCodecs(const std::vector<int32_t>& Codecs)
{
    // Unlike Engine(), this also checks FActive.
    if (!FActive || !FSipEngine)
        throw Error(kErrEngineNotActive);
    FSipEngine->SetCodecs(Codecs);
}

ISipConferencePtr TSipClient::CreateConference()
{
    return std::make_shared<TSipConference>();
}
ISipRecorderPtr TSipClient::CreateRecorder()
{
    return std::make_shared<TSipRecorder>();
}

IWaveInDeviceListPtr TSipClient::GetWaveInDeviceList()
{
    // Built afresh on each call, so the list shows the devices present at that moment.
    return std::make_shared<TWaveInDeviceList>();
}
IWaveOutDeviceListPtr TSipClient::GetWaveOutDeviceList()
{
    return std::make_shared<TWaveOutDeviceList>();
}

bool TSipClient::event(QEvent* Event)
{
    const int type = int(Event->type());
    // Relies on the WM_SIP_* values forming one contiguous range from WM_SIP_LOG to
    // WM_SIP_DEVICE_ERROR; any other event goes to QObject.
    if (type < WM_SIP_LOG || type > WM_SIP_DEVICE_ERROR)
        return QObject::event(Event);
    // Qt's queue deletes the event after this returns, and with it the reference it
    // carried. Exceptions must not cross Qt's event loop: a handler's error goes to
    // OnException and the loop carries on.
    try {
        // The cast relies on every event in that range being a TSipClientEvent.
        WndProc(static_cast<TSipClientEvent&>(*Event));
    } catch (const std::exception& E) {
        if (OnException)
            OnException(this, E.what());
    } catch (...) {
        if (OnException)
            OnException(this, "unknown error");
    }
    // The event counts as handled even when a handler threw.
    return true;
}

void TSipClient::WndProc(TSipClientEvent& Message)
{
    const ISipCallPtr& call = Message.Call;
    switch (int(Message.type())) {
    case WM_SIP_LOG:
        if (OnLog)
            OnLog(this, Message.Log->GetText());
        break;
    case WM_SIP_INVITE: {
        bool ringing = false;
        {
            // The test and the change happen together under the call's lock, so only a call that
            // is still inactive turns ringing and raises OnInvite.
            TLockGuard lock(*call);
            if (call->GetState() == csInactive) {
                call->SetState(csRinging);
                ringing = true;
            }
        }
        // Raised outside the lock, unlike OnBye, so the handler may answer or refuse at once.
        if (ringing && OnInvite)
            OnInvite(this, call);
        break;
    }
    case WM_SIP_BYE:
        // Done whether or not any handler is set.
        call->SetSpeaker(nullptr);
        // The lock is taken only when there is a handler to run under it.
        if (OnBye || OnCallEnded) {
            TLockGuard lock(*call);
            RaiseBye(call, Message.Response);
        }
        break;
    case WM_SIP_INVITE_OK:
        if (OnInviteOk)
            OnInviteOk(this, call);
        break;
    case WM_SIP_REGISTRATION_OK:
        if (OnRegistrationOk)
            OnRegistrationOk(this, Message.Account);
        break;
    case WM_SIP_REGISTRATION_BYE:
        if (OnRegistrationBye)
            OnRegistrationBye(this, Message.Account);
        break;
    case WM_SIP_DTMF:
        if (OnDtmf)
            OnDtmf(this, call, std::string(1, char(Message.WParam)));
        break;
    case WM_SIP_WAV_STOPPED:
        if (OnWavStopped)
            OnWavStopped(this, call);
        break;
    case WM_SIP_RINGBACK:
        if (OnRingback) {
            TLockGuard lock(*call);
            OnRingback(this, call);
        }
        break;
    case WM_SIP_SILENCE:
        if (OnSilence)
            OnSilence(this, call);
        break;
    case WM_SIP_DEVICE_ERROR:
        // The failure's text arrives in the message's Log.
        if (OnDeviceError)
            OnDeviceError(this, call, Message.Log->GetText());
        break;
    }
}

}  // namespace quorel
