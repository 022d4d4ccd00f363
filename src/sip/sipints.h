// The shared interfaces of the SIP stack: the engine, accounts, calls and the event handler,
// with their enumerations. The media objects a call refers to are declared by the layers
// that implement them (media/mediaints.h, clips/clipints.h). Objects behind these
// interfaces are reference-counted through std::shared_ptr; operations appear in the
// order the stack has always declared them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "clips/clipints.h"
#include "media/codecs.h"
#include "media/mediaints.h"
#include "media/rtcp.h"
#include "sip/syncevent.h"

namespace quorel {

class TSipMessage;

// Days since 1899-12-30, local time; the fraction is the time of day.
using TDateTime = double;

enum TAccountState : uint8_t {
    rsDisconnected,
    rsStunRequest,
    rsConnecting,
    rsAutConnecting,
    rsConnected,
    rsDisconnecting,
    rsAutDisconnecting,
};

enum TCallState : uint8_t {
    csInactive,
    csConnecting,
    csAutConnecting,
    csRinging,
    csActive,
    csDisconnecting,
    csAutDisconnecting,
    csHold,
    csTransferring,
    csAutTransferring,
};

// The groups of call states the engine and the programs act on. Each "Aut" state is the one
// before it, with credentials sent.

// Our INVITE has had no answer but "100 Trying" yet.
constexpr bool IsConnecting(TCallState State)
{
    return State == csConnecting || State == csAutConnecting;
}

// Offered and not yet answered, incoming or outgoing: the INVITE's final answer is to come.
constexpr bool IsSettingUp(TCallState State)
{
    return IsConnecting(State) || State == csRinging;
}

// Answered and talking, held or not: hold, resume, a transfer and digits apply.
constexpr bool IsEstablished(TCallState State)
{
    return State == csActive || State == csHold;
}

// A REFER of ours is pending: the call is up and waits for the transfer's outcome.
constexpr bool IsTransferring(TCallState State)
{
    return State == csTransferring || State == csAutTransferring;
}

// The dialog is confirmed and not over: the call ends with a BYE and takes a re-INVITE.
constexpr bool IsAnswered(TCallState State)
{
    return IsEstablished(State) || IsTransferring(State);
}

// Being set up or answered: a call the user can still hang up, or record.
constexpr bool IsLive(TCallState State)
{
    return IsSettingUp(State) || IsAnswered(State);
}

enum TCallType : uint8_t { ctOutgoing, ctIncoming };

enum TDtmfMethod : uint8_t { dtmfInBand, dtmfRFC2833, dtmfSipInfo };

// The bindings an un-REGISTER removes: only this phone's own (its Contact), or every
// binding of the user at the registrar, the user's other phones included ("Contact: *",
// RFC 3261 section 10.2.2).
enum TUnregisterScope : uint8_t { usOwnBinding, usAllBindings };

class ISipAccount;
class ISipCall;
class ISipEventHandler;
class ISipEngine;

using ISipAccountPtr = std::shared_ptr<ISipAccount>;
using ISipCallPtr = std::shared_ptr<ISipCall>;
using ISipEventHandlerPtr = std::shared_ptr<ISipEventHandler>;
using ISipEnginePtr = std::shared_ptr<ISipEngine>;

// Receiver of every notification of the engine and the calls. All operations but the
// last two only report; StartMedia and StopMedia create and release a call's devices.
class ISipEventHandler {
public:
    virtual ~ISipEventHandler() = default;
    virtual void NotifyInvite(const ISipCallPtr& Call) = 0;
    virtual void NotifyRingback(const ISipCallPtr& Call) = 0;
    virtual void NotifySilence(const ISipCallPtr& Call) = 0;
    virtual void NotifyDtmf(const ISipCallPtr& Call, char Digit) = 0;
    virtual void NotifyInviteOk(const ISipCallPtr& Call) = 0;
    virtual void NotifyBye(const ISipCallPtr& Call) = 0;
    virtual void NotifyWavStopped(const ISipCallPtr& Call) = 0;
    virtual void NotifyRegistrationOk(const ISipAccountPtr& Account) = 0;
    virtual void NotifyRegistrationBye(const ISipAccountPtr& Account) = 0;
    virtual void NotifyLog(const std::string& Text) = 0;
    virtual void StartMedia(const ISipCallPtr& Call) = 0;
    virtual void StopMedia(const ISipCallPtr& Call) = 0;
};

// One SIP identity: configuration, addresses, registration dialog and state. Getters and
// setters touch one field each and are safe from any thread (the account guards the field
// with a lock of its own for the copy), but never take the account lock: Lock/Unlock
// bracket multi-step updates that must be seen whole.
class ISipAccount {
public:
    virtual ~ISipAccount() = default;
    virtual std::string GetContact() = 0;
    virtual int32_t GetLocalSeqNum() = 0;
    virtual void SetLocalSeqNum(int32_t Value) = 0;
    virtual std::string GetName() = 0;
    virtual void SetName(const std::string& Value) = 0;
    virtual std::string GetDisplayName() = 0;
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
    virtual TAccountState GetState() = 0;
    virtual void SetState(TAccountState Value) = 0;
    virtual std::string GetServer() = 0;
    virtual void SetServer(const std::string& Value) = 0;
    virtual std::string GetProxy() = 0;
    virtual void SetProxy(const std::string& Value) = 0;
    virtual std::string GetSTUN() = 0;
    virtual void SetSTUN(const std::string& Value) = 0;
    virtual std::string GetUser() = 0;
    virtual void SetUser(const std::string& Value) = 0;
    virtual std::string GetPassword() = 0;
    virtual void SetPassword(const std::string& Value) = 0;
    virtual std::string GetRPort() = 0;
    virtual void SetRPort(const std::string& Value) = 0;
    virtual std::string GetSTUNIP() = 0;
    virtual void SetSTUNIP(const std::string& Value) = 0;
    virtual std::string GetLocalIP() = 0;
    virtual void SetLocalIP(const std::string& Value) = 0;
    virtual int32_t GetLocalPort() = 0;
    virtual void SetLocalPort(int32_t Value) = 0;
    virtual std::string GetMappedLocalIP() = 0;
    virtual void SetMappedLocalIP(const std::string& Value) = 0;
    virtual std::string GetTag() = 0;
    virtual void SetTag(const std::string& Value) = 0;
    virtual int32_t GetServerPort() = 0;
    virtual void SetServerPort(int32_t Value) = 0;
    virtual std::string GetRemoteTag() = 0;
    virtual void SetRemoteTag(const std::string& Value) = 0;
    virtual std::string GetRes() = 0;
    virtual void SetRes(const std::string& Value) = 0;
    virtual std::string GetRealm() = 0;
    virtual void SetRealm(const std::string& Value) = 0;
    virtual std::string GetNonce() = 0;
    virtual void SetNonce(const std::string& Value) = 0;
    virtual std::string GetCNonce() = 0;
    virtual void SetCNonce(const std::string& Value) = 0;
    virtual std::string GetOpaque() = 0;
    virtual void SetOpaque(const std::string& Value) = 0;
    virtual std::string GetQop() = 0;
    virtual void SetQop(const std::string& Value) = 0;
    virtual std::string GetIMText() = 0;
    virtual void SetIMText(const std::string& Value) = 0;
    virtual void SetRegistrationTime(TDateTime Value) = 0;
    virtual TDateTime GetRegistrationTime() = 0;
    virtual std::string GetBranch() = 0;
    virtual void SetBranch(const std::string& Value) = 0;
    virtual std::string GetCallID() = 0;
    virtual void SetCallID(const std::string& Value) = 0;
    virtual std::string GetServerIP() = 0;
    virtual int32_t GetExpires() = 0;
    virtual void SetExpires(int32_t Value) = 0;
    // What the account's latest un-REGISTER removes; its answer to a challenge removes the
    // same. usOwnBinding unless the user asked to clear every binding.
    virtual TUnregisterScope GetUnregisterScope() = 0;
    virtual void SetUnregisterScope(TUnregisterScope Value) = 0;
    // Why the latest registration failed or was lost, in words the user can act on: the
    // server's status line ("403 Forbidden"), "no answer from HOST:PORT", a name that does
    // not resolve. Empty while registered and before the first attempt ends.
    virtual std::string GetFailure() = 0;
    virtual void SetFailure(const std::string& Value) = 0;
};

// One call: dialog data, media state, locks and progress events. TSipMessage is the
// parsed SIP message whose route set SetRouteSet copies.
class ISipCall : public IMediaCall {
public:
    virtual ~ISipCall() = default;
    virtual std::string GetUserInput() = 0;  // 1
    virtual void SetUserInput(const std::string& Value) = 0;
    virtual TSyncEvent& GetRingBackEvent() = 0;
    virtual TSyncEvent& GetSilenceEvent() = 0;
    virtual TSyncEvent& GetDtmfEvent() = 0;
    virtual TSyncEvent& GetConnectEvent() = 0;
    virtual TSyncEvent& GetDisconnectEvent() = 0;
    virtual TSyncEvent& GetStopPlayingEvent() = 0;
    void SendAudioFrame(int16_t* Buffer) override = 0;  // 160 samples
    virtual ISipSpeakerPtr GetSpeaker() = 0;            // 10
    virtual void SetSpeaker(const ISipSpeakerPtr& Value) = 0;
    virtual ISipMicrophonePtr GetMicrophone() = 0;
    virtual void SetMicrophone(const ISipMicrophonePtr& Value) = 0;
    virtual std::string GetReason() = 0;
    virtual void SetReason(const std::string& Value) = 0;
    // The reason phrase of the final response kept as the reason, as the far end wrote it.
    virtual std::string GetReasonPhrase() = 0;
    virtual void SetReasonPhrase(const std::string& Value) = 0;
    virtual int32_t GetLastStatus() = 0;
    virtual void SetLastStatus(int32_t Value) = 0;
    virtual int32_t Getline_ref() = 0;
    virtual void Setline_ref(int32_t Value) = 0;
    virtual int32_t GetTag() = 0;  // 20
    virtual void SetTag(int32_t Value) = 0;
    virtual std::string GetNumberToTransfer() = 0;
    virtual void SetNumberToTransfer(const std::string& Value) = 0;
    virtual void ProcessIncomingFrame(int16_t* Buffer) = 0;  // 160 samples
    virtual void DtmfReceived(const std::string& Digit) = 0;
    virtual void SilenceDetected() = 0;
    virtual void SetConference(const ISipConferencePtr& Value) = 0;
    virtual void SetRecorder(const ISipRecorderPtr& Value) = 0;
    virtual ISipRecorderPtr GetRecorder() = 0;
    virtual int32_t RouteSetCount() = 0;  // 30
    virtual int32_t GetRemoteSeqNum() = 0;
    virtual void SetRemoteSeqNum(int32_t Value) = 0;
    virtual int32_t GetLocalSeqNum() = 0;
    virtual void SetLocalSeqNum(int32_t Value) = 0;
    virtual std::string GetRemoteTarget() = 0;
    virtual void SetRemoteTarget(const std::string& Value) = 0;
    virtual std::string GetRemoteUser() = 0;
    virtual void SetRemoteUser(const std::string& Value) = 0;
    virtual std::string GetAutLine() = 0;
    virtual void SetAutLine(const std::string& Value) = 0;  // 40
    virtual std::string GetRouteHeader() = 0;
    virtual void SetRouteSet(const TSipMessage& Msg) = 0;
    virtual std::string GetFromAddr() = 0;
    virtual void SetFromAddr(const std::string& Value) = 0;
    virtual std::string GetToAddr() = 0;
    virtual void SetToAddr(const std::string& Value) = 0;
    virtual uint32_t GetSilenceTimeout() = 0;
    virtual void SetSilenceTimeout(uint32_t Value) = 0;
    virtual int32_t GetSilenceThreshold() = 0;
    virtual void SetSilenceThreshold(int32_t Value) = 0;  // 50
    virtual uint32_t GetSilenceSec() = 0;
    virtual void SetSilenceSec(uint32_t Value) = 0;
    virtual std::string GetContactPort() = 0;
    virtual void SetContactPort(const std::string& Value) = 0;
    virtual std::string GetSendRecv() = 0;
    virtual void SetSendRecv(const std::string& Value) = 0;
    virtual std::string GetContactServerIP() = 0;
    virtual void SetContactServerIP(const std::string& Value) = 0;
    virtual IWavFilePtr GetWavFile() = 0;
    virtual void SetWavFile(const IWavFilePtr& Value) = 0;  // 60
    virtual void AddDtmfCode(const std::string& Digits) = 0;
    virtual int32_t GetSessionNo() = 0;
    virtual void SetSessionNo(int32_t Value) = 0;
    virtual int32_t GetSessionID() = 0;
    virtual void SetSessionID(int32_t Value) = 0;
    virtual bool GetPrev101() = 0;
    virtual void SetPrev101(bool Value) = 0;
    virtual TDateTime GetCallTime() = 0;
    virtual IAudioCodecPtr GetAudioCodec() = 0;
    virtual void SetAudioCodec(const IAudioCodecPtr& Value) = 0;  // 70
    virtual bool GetActive() = 0;
    virtual void SetActive(bool Value) = 0;
    virtual std::string GetRecordRouteHeaders() = 0;
    virtual std::string GetRouteHeaders() = 0;
    virtual TCallType GetCallType() = 0;
    virtual void SetCallType(TCallType Value) = 0;
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
    virtual std::string GetBranch() = 0;
    virtual std::string GetVia() = 0;  // 80
    virtual void SetVia(const std::string& Value) = 0;
    virtual std::string GetViaAddress() = 0;
    virtual void SetViaAddress(const std::string& Value) = 0;
    virtual std::string GetViaPort() = 0;
    virtual void SetViaPort(const std::string& Value) = 0;
    virtual std::string GetRes() = 0;
    virtual void SetRes(const std::string& Value) = 0;
    virtual int32_t GetLocalRtpPort() = 0;
    virtual void SetLocalRtpPort(int32_t Value) = 0;
    virtual int32_t GetRemoteRtpPort() = 0;  // 90
    virtual void SetRemoteRtpPort(int32_t Value) = 0;
    virtual std::string GetRemoteRtpAddress() = 0;
    virtual void SetRemoteRtpAddress(const std::string& Value) = 0;
    std::string GetCallID() override = 0;
    virtual std::string GetLocalTag() = 0;
    virtual void SetLocalTag(const std::string& Value) = 0;
    virtual std::string GetRemoteTag() = 0;
    virtual void SetRemoteTag(const std::string& Value) = 0;
    virtual void SetCallID(const std::string& Value) = 0;
    virtual void SetBranch(const std::string& Value) = 0;  // 100
    virtual bool GetOnHold() = 0;
    virtual void SetOnHold(bool Value) = 0;
    virtual TCallState GetState() = 0;
    virtual void SetState(TCallState Value) = 0;
    virtual std::string GetRemoteURI() = 0;
    virtual void SetRemoteURI(const std::string& Value) = 0;
    virtual std::string GetLocalURI() = 0;
    virtual void SetLocalURI(const std::string& Value) = 0;
    virtual std::string GetServer() = 0;
    virtual void SetServer(const std::string& Value) = 0;  // 110
    bool GetEnableAudioOut() override = 0;
    virtual void SetEnableAudioOut(bool Value) = 0;
    virtual int32_t GetAudioOutDeviceID() = 0;
    virtual void SetAudioOutDeviceID(int32_t Value) = 0;
    virtual int32_t GetAudioInDeviceID() = 0;
    virtual void SetAudioInDeviceID(int32_t Value) = 0;
    bool GetEnableAudioIn() override = 0;
    virtual void SetEnableAudioIn(bool Value) = 0;
    virtual ISipAccountPtr GetAccount() = 0;
    virtual void SetAccount(const ISipAccountPtr& Value) = 0;  // 120
    virtual std::string GetQop() = 0;
    virtual void SetQop(const std::string& Value) = 0;
    virtual std::string GetOpaque() = 0;
    virtual void SetOpaque(const std::string& Value) = 0;
    virtual std::string GetNonce() = 0;
    virtual void SetNonce(const std::string& Value) = 0;
    virtual std::string GetCNonce() = 0;
    virtual void SetCNonce(const std::string& Value) = 0;
    virtual std::string GetRealm() = 0;
    virtual void PlayWavFile(const IWavFilePtr& Clip) = 0;  // 130; null stops
    virtual void SetRealm(const std::string& Value) = 0;
    // Beyond the fixed operations: the call's RTP and RTCP figures.
    virtual TRtpStatistics GetRtpStatistics() = 0;
};

// The SIP user agent: one socket, the accounts, the calls and everything said on the wire.
class ISipEngine {
public:
    virtual ~ISipEngine() = default;
    virtual ISipEventHandlerPtr GetEventHandler() = 0;  // 1
    virtual void SetEventHandler(const ISipEventHandlerPtr& Value) = 0;
    virtual void SetCodecs(const std::vector<int32_t>& Codecs) = 0;
    virtual int32_t NextRegSeqNo() = 0;
    virtual void SendInfoDtmf(const ISipCallPtr& Call, const std::string& Digit) = 0;
    virtual int32_t GetSilenceThreshold() = 0;
    virtual void SetSilenceThreshold(int32_t Value) = 0;
    virtual int32_t GetSilenceTimeout() = 0;
    virtual void SetSilenceTimeout(int32_t Value) = 0;
    virtual int32_t GetCodecCount() = 0;  // 10
    virtual int32_t GetCodec(int32_t Index) = 0;
    virtual void ReleaseCall(const ISipCallPtr& Call) = 0;
    virtual int32_t GetRtpPortMin() = 0;
    virtual void SetRtpPortMin(int32_t Value) = 0;
    virtual int32_t GetRtpPortMax() = 0;
    virtual void SetRtpPortMax(int32_t Value) = 0;
    virtual std::string GetCodecList() = 0;
    virtual void PlayWavFile(const ISipCallPtr& Call, const std::string& FileName) = 0;
    virtual void PlayText(const ISipCallPtr& Call, const std::string& Text, int32_t VoiceIndex) = 0;
    virtual void SendRfc2833Dtmf(const ISipCallPtr& Call, const std::string& Digit) = 0;  // 20
    virtual void SendRegister(const ISipAccountPtr& Account) = 0;
    virtual void RegisterAccount(const ISipAccountPtr& Account) = 0;
    virtual void UnRegisterAccount(const ISipAccountPtr& Account) = 0;
    virtual void AnswerCall(const ISipCallPtr& Call) = 0;
    virtual void SendBusy(const ISipCallPtr& Call) = 0;
    virtual void EndCall(const ISipCallPtr& Call) = 0;
    virtual void HoldCall(const ISipCallPtr& Call) = 0;
    virtual void UnHoldCall(const ISipCallPtr& Call) = 0;
    virtual void TransferCall(const ISipCallPtr& Call, const std::string& PhoneNumber) = 0;
    virtual int32_t GetLocalPort() = 0;  // 30
    virtual void SetLocalPort(int32_t Value) = 0;
    virtual bool GetActive() = 0;
    virtual void SetActive(bool Value) = 0;
    virtual ISipAccountPtr AddAccount(const std::string& STUN, const std::string& Server, const std::string& User,
                                      const std::string& Password, const std::string& Proxy) = 0;
    virtual ISipCallPtr AddCall(const ISipAccountPtr& Account, const std::string& PhoneNumber, uint32_t InDevice,
                                uint32_t OutDevice) = 0;
    virtual void SendBuffer(const uint8_t* Buffer, int32_t Size, int32_t Port, const std::string& IP) = 0;
    virtual ISipAccountPtr FindAccount(const std::string& CallID) = 0;
    virtual void SendTextMessage(const ISipAccountPtr& Account, const std::string& PhoneNumber,
                                 const std::string& Text) = 0;
    virtual void CheckTimeouts() = 0;  // 39
    // The most calls the application takes at once; 0 (the default) for no limit. A call
    // that arrives while that many have not ended is answered "486 Busy here" at once: it
    // never rings and is not offered to the application.
    virtual int32_t GetMaxCalls() = 0;  // 40
    virtual void SetMaxCalls(int32_t Value) = 0;
    // Beyond the fixed operations: un-registers every binding of the account's user, the
    // user's other phones included (UnRegisterAccount removes only this phone's).
    virtual void UnRegisterAllBindings(const ISipAccountPtr& Account) = 0;
    // Refuses an incoming call that still rings with the final answer Status ("480
    // Temporarily Unavailable"), as SendBusy does with 486.
    virtual void DeclineCall(const ISipCallPtr& Call, const std::string& Status) = 0;
};

// Creates an inactive engine for the given local SIP port.
ISipEnginePtr CreateSipEngine(int32_t LocalPort);

}  // namespace quorel
