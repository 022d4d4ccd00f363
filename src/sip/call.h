// TCall: one SIP call behind ISipCall. It keeps what the engine learns about the call's
// dialog (URIs, tags, Via, route set, sequence numbers, the digest challenge, the SDP
// session values) and what its media needs (codec, jitter buffer, devices, clip,
// conference, recorder), owns the call's RTP session (sockets, latching, the packets,
// telephone events, RTCP: TRtpSession), and reports progress through six auto-reset
// events. The call speaks no SIP itself: the engine and the builders read and write it.
//
// Locking: FCriticalSection (Lock/Unlock) is the outer lock, which the engine holds
// around groups of dialog fields. Six reentrant locks guard one reference or text each
// and are taken one at a time: FConfLock the conference and FRecLock the recorder (a
// frame is handed to either inside its lock), FWavLock the clip, FSpeakerLock and
// FMicrophoneLock the devices, FUserInputLock the digits collected. Besides them, a
// private field lock makes each plain text accessor a safe copy between threads; it is
// held only while one field is copied and never while another lock is taken. Numbers and
// flags are atomics. The RTP session has locks of its own for its sockets, its send path,
// the queue of digits to send and what its receive thread learns (media/rtpsession.h):
// it holds its send lock while the call makes a frame, so the call's locks are taken
// inside that one, and it runs the call's receive handlers under none of its locks.
//
// The media threads never take FCriticalSection: the engine may hold it while media
// stops, which waits for those threads.
//
// Media path. The capture thread runs SendAudioFrame: the session sends the packet made
// from the frame before (or queued RFC 2833 events in its place), then the call makes the
// next payload from a playing clip, the comfort frame while muted, or the captured audio,
// after the conference and the recorder have seen it. Nothing is sent while the call is
// held. The RTP socket thread runs the receive path: the session takes RTP only from the
// negotiated peer address (or a source it latched to, for peers behind NAT) and reports
// telephone events once per event; the call decodes audio with its codec (which follows
// the peer among 0, 3 and 8), puts it in the jitter buffer, searches it for in-band key
// tones, tests it for silence and plays it while the speaker has room. A key press that
// comes both as an event and as tones is reported once; digits from the media skip
// DtmfReceived's 120 ms spacing, which would swallow keys dialled at ten a second. The
// codec is taken as a counted reference for each frame, so one replaced meanwhile stays
// alive until both paths are done with it. RTCP runs on the port above RTP: a report
// every GetRtcpInterval (also while held) and the peer's reports read into
// GetRtpStatistics.
//
// Silence: a received frame is silent when the RMS of its samples is below
// GetSilenceThreshold, in 16-bit sample units (500 is about −36 dBFS); an active call
// reports silence once per GetSilenceTimeout of continuous silence.
//
// Media start and stop open and close devices and join threads, so they never run under
// the call list lock or FCriticalSection. The engine only asks for a change while it holds those
// (RequestMedia, RequestMediaRestart) and makes it with ApplyMedia once it has given them
// up. FMediaLock serialises the changes: SetActive and ApplyMedia take it, the handler's
// StartMedia and StopMedia and the session's open and close run under it and under no
// other lock of the engine or the call.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/dtmfduplicates.h"
#include "media/dtmftones.h"
#include "media/jitterbuffer.h"
#include "media/rtcp.h"
#include "media/rtppacket.h"
#include "media/rtpsession.h"
#include "net/udp.h"
#include "sip/datetime.h"
#include "sip/sipints.h"

namespace quorel {

// Millisecond ticks, compared by unsigned subtraction so that wrap-around is harmless.
using TTickSource = std::function<uint32_t()>;
uint32_t MilliTicks();

class TCall : public ISipCall, public std::enable_shared_from_this<TCall> {
public:
    // Digits arriving closer together than this are taken for one key press.
    static constexpr uint32_t kDtmfDebounceMs = 120;

    // An empty ACallID makes the call choose a fresh Call-ID (an outgoing call). Create
    // the call with std::make_shared: notifications hand the call itself to the handler.
    // AClock stamps the creation time (the local clock when empty); ATicks feeds the
    // DTMF spacing (MilliTicks when empty).
    TCall(const ISipAccountPtr& AAccount, const std::string& ACallID, const ISipEventHandlerPtr& AEventHandler,
          const TClock& AClock = {}, TTickSource ATicks = {});
    ~TCall() override;

    TCall(const TCall&) = delete;
    TCall& operator=(const TCall&) = delete;

    std::string GetUserInput() override;
    void SetUserInput(const std::string& Value) override;
    TSyncEvent& GetRingBackEvent() override { return FRingBackEvent; }
    TSyncEvent& GetSilenceEvent() override { return FSilenceEvent; }
    TSyncEvent& GetDtmfEvent() override { return FDtmfEvent; }
    TSyncEvent& GetConnectEvent() override { return FConnectEvent; }
    TSyncEvent& GetDisconnectEvent() override { return FDisconnectEvent; }
    TSyncEvent& GetStopPlayingEvent() override { return FStopPlayingEvent; }
    void SendAudioFrame(int16_t* Buffer) override;
    ISipSpeakerPtr GetSpeaker() override;
    void SetSpeaker(const ISipSpeakerPtr& Value) override;
    ISipMicrophonePtr GetMicrophone() override;
    void SetMicrophone(const ISipMicrophonePtr& Value) override;
    std::string GetReason() override { return Read(FReason); }
    void SetReason(const std::string& Value) override { Write(FReason, Value); }
    std::string GetReasonPhrase() override { return Read(FReasonPhrase); }
    void SetReasonPhrase(const std::string& Value) override { Write(FReasonPhrase, Value); }
    int32_t GetLastStatus() override { return FLastStatus; }
    void SetLastStatus(int32_t Value) override { FLastStatus = Value; }
    int32_t Getline_ref() override { return Fline_ref; }
    void Setline_ref(int32_t Value) override { Fline_ref = Value; }
    int32_t GetTag() override { return FTag; }
    void SetTag(int32_t Value) override { FTag = Value; }
    std::string GetNumberToTransfer() override { return Read(FNumberToTransfer); }
    void SetNumberToTransfer(const std::string& Value) override { Write(FNumberToTransfer, Value); }
    void ProcessIncomingFrame(int16_t* Buffer) override;
    void DtmfReceived(const std::string& Digit) override;
    void SilenceDetected() override;
    void SetConference(const ISipConferencePtr& Value) override;
    void SetRecorder(const ISipRecorderPtr& Value) override;
    ISipRecorderPtr GetRecorder() override;
    int32_t RouteSetCount() override;
    int32_t GetRemoteSeqNum() override { return FRemoteSeqNum; }
    void SetRemoteSeqNum(int32_t Value) override { FRemoteSeqNum = Value; }
    int32_t GetLocalSeqNum() override { return FLocalSeqNum; }
    void SetLocalSeqNum(int32_t Value) override { FLocalSeqNum = Value; }
    std::string GetRemoteTarget() override { return Read(FRemoteTarget); }
    void SetRemoteTarget(const std::string& Value) override { Write(FRemoteTarget, Value); }
    std::string GetRemoteUser() override { return Read(FRemoteUser); }
    void SetRemoteUser(const std::string& Value) override { Write(FRemoteUser, Value); }
    std::string GetAutLine() override { return Read(FAutLine); }
    void SetAutLine(const std::string& Value) override { Write(FAutLine, Value); }
    std::string GetRouteHeader() override;
    void SetRouteSet(const TSipMessage& Msg) override;
    std::string GetFromAddr() override { return Read(FFromAddr); }
    void SetFromAddr(const std::string& Value) override { Write(FFromAddr, Value); }
    std::string GetToAddr() override { return Read(FToAddr); }
    void SetToAddr(const std::string& Value) override { Write(FToAddr, Value); }
    uint32_t GetSilenceTimeout() override { return FSilenceTimeout; }
    void SetSilenceTimeout(uint32_t Value) override { FSilenceTimeout = Value; }
    int32_t GetSilenceThreshold() override { return FSilenceThreshold; }
    void SetSilenceThreshold(int32_t Value) override { FSilenceThreshold = Value; }
    uint32_t GetSilenceSec() override { return FSilenceSec; }
    void SetSilenceSec(uint32_t Value) override { FSilenceSec = Value; }
    std::string GetContactPort() override { return Read(FContactPort); }
    void SetContactPort(const std::string& Value) override { Write(FContactPort, Value); }
    std::string GetSendRecv() override { return Read(FSendRecv); }
    void SetSendRecv(const std::string& Value) override { Write(FSendRecv, Value); }
    std::string GetContactServerIP() override { return Read(FContactServerIP); }
    void SetContactServerIP(const std::string& Value) override { Write(FContactServerIP, Value); }
    IWavFilePtr GetWavFile() override;
    void SetWavFile(const IWavFilePtr& Value) override;
    void AddDtmfCode(const std::string& Digits) override;
    int32_t GetSessionNo() override { return FSessionNo.load(); }
    void SetSessionNo(int32_t Value) override { FSessionNo.exchange(Value); }
    int32_t GetSessionID() override { return FSessionID.load(); }
    void SetSessionID(int32_t Value) override { FSessionID.exchange(Value); }
    bool GetPrev101() override { return FPrev101; }
    void SetPrev101(bool Value) override { FPrev101 = Value; }
    TDateTime GetCallTime() override { return FCallTime; }
    IAudioCodecPtr GetAudioCodec() override;
    void SetAudioCodec(const IAudioCodecPtr& Value) override;
    bool GetActive() override { return FActive; }
    void SetActive(bool Value) override;
    std::string GetRecordRouteHeaders() override;
    std::string GetRouteHeaders() override;
    TCallType GetCallType() override { return FCallType; }
    void SetCallType(TCallType Value) override { FCallType = Value; }
    void Lock() override { FCriticalSection.lock(); }
    void Unlock() override { FCriticalSection.unlock(); }
    std::string GetBranch() override { return Read(FBranch); }
    std::string GetVia() override { return Read(FVia); }
    void SetVia(const std::string& Value) override { Write(FVia, Value); }
    std::string GetViaAddress() override { return Read(FViaAddress); }
    void SetViaAddress(const std::string& Value) override { Write(FViaAddress, Value); }
    std::string GetViaPort() override { return Read(FViaPort); }
    void SetViaPort(const std::string& Value) override { Write(FViaPort, Value); }
    std::string GetRes() override { return Read(FRes); }
    void SetRes(const std::string& Value) override { Write(FRes, Value); }
    int32_t GetLocalRtpPort() override { return FLocalRtpPort; }
    void SetLocalRtpPort(int32_t Value) override { FLocalRtpPort = Value; }
    // Sets the local RTP port with the engine's hold on it: the port is in the SDP long
    // before the media starts, and the media's socket takes the hold over, so that no other
    // socket can take the port in between. DropRtpPortHold lets it go unused.
    void HoldLocalRtpPort(TUdpPortHold Hold);
    void DropRtpPortHold();
    // The session keeps the far end's RTP address and port: a new one from the far end's
    // SDP replaces the source the media latched to.
    int32_t GetRemoteRtpPort() override { return FRtp.GetRemotePort(); }
    void SetRemoteRtpPort(int32_t Value) override { FRtp.SetRemotePort(Value); }
    std::string GetRemoteRtpAddress() override { return FRtp.GetRemoteAddress(); }
    void SetRemoteRtpAddress(const std::string& Value) override { FRtp.SetRemoteAddress(Value); }
    std::string GetCallID() override { return Read(FCallID); }
    std::string GetLocalTag() override { return Read(FLocalTag); }
    void SetLocalTag(const std::string& Value) override { Write(FLocalTag, Value); }
    std::string GetRemoteTag() override { return Read(FRemoteTag); }
    void SetRemoteTag(const std::string& Value) override { Write(FRemoteTag, Value); }
    void SetCallID(const std::string& Value) override { Write(FCallID, Value); }
    void SetBranch(const std::string& Value) override { Write(FBranch, Value); }
    bool GetOnHold() override { return FOnHold; }
    void SetOnHold(bool Value) override { FOnHold = Value; }
    TCallState GetState() override { return FState; }
    void SetState(TCallState Value) override;
    std::string GetRemoteURI() override { return Read(FRemoteURI); }
    void SetRemoteURI(const std::string& Value) override { Write(FRemoteURI, Value); }
    std::string GetLocalURI() override { return Read(FLocalURI); }
    void SetLocalURI(const std::string& Value) override { Write(FLocalURI, Value); }
    std::string GetServer() override { return Read(FServer); }
    void SetServer(const std::string& Value) override { Write(FServer, Value); }
    bool GetEnableAudioOut() override { return FEnableAudioOut.load() != 0; }
    void SetEnableAudioOut(bool Value) override { FEnableAudioOut.exchange(Value ? 1 : 0); }
    int32_t GetAudioOutDeviceID() override { return FAudioOutDeviceID; }
    void SetAudioOutDeviceID(int32_t Value) override { FAudioOutDeviceID = Value; }
    int32_t GetAudioInDeviceID() override { return FAudioInDeviceID; }
    void SetAudioInDeviceID(int32_t Value) override { FAudioInDeviceID = Value; }
    bool GetEnableAudioIn() override { return FEnableAudioIn.load() != 0; }
    void SetEnableAudioIn(bool Value) override { FEnableAudioIn.exchange(Value ? 1 : 0); }
    ISipAccountPtr GetAccount() override;
    void SetAccount(const ISipAccountPtr& Value) override;
    std::string GetQop() override { return Read(FQop); }
    void SetQop(const std::string& Value) override { Write(FQop, Value); }
    std::string GetOpaque() override { return Read(FOpaque); }
    void SetOpaque(const std::string& Value) override { Write(FOpaque, Value); }
    std::string GetNonce() override { return Read(FNonce); }
    void SetNonce(const std::string& Value) override { Write(FNonce, Value); }
    std::string GetCNonce() override { return Read(FCNonce); }
    void SetCNonce(const std::string& Value) override { Write(FCNonce, Value); }
    std::string GetRealm() override { return Read(FRealm); }
    void PlayWavFile(const IWavFilePtr& Clip) override;
    void SetRealm(const std::string& Value) override { Write(FRealm, Value); }
    TRtpStatistics GetRtpStatistics() override { return FRtp.GetStatistics(); }

    // Reports one received digit: the handler hears of every character, only "0"-"9",
    // "*" and "#" are collected into the user input (and pulse the DTMF event). No spacing
    // rule applies here; DtmfReceived adds it for digits from the media.
    void HandleDtmf(const std::string& Digit);
    // Asks for the media to run (On) or to stop; made by the next ApplyMedia. Callable
    // under any lock.
    void RequestMedia(bool On);
    // Asks for the media to stop and start again (it follows a new remote address).
    void RequestMediaRestart();
    // Whether the media has been asked to run.
    bool GetMediaWanted() const { return FMediaWanted; }
    // Media switched on from now on starts and stops the devices as ever but opens no RTP
    // or RTCP socket, so nothing is sent or received: for harnesses that drive the call
    // flows with no far end, where two sockets with a thread each cost far more than the
    // flow itself. Set before the media is first switched on.
    void SetWithoutSockets() { FWithoutSockets = true; }
    // Brings the media in line with what was asked for. Must be called without the call
    // list lock and without FCriticalSection; exceptions of a failed start reach the caller.
    void ApplyMedia();

    // Whether the engine cancelled the call's INVITE: an answer that crosses the CANCEL is
    // acknowledged and hung up at once.
    bool GetCancelled() const { return FCancelled; }
    void SetCancelled() { FCancelled = true; }
    // Whether the engine sent the call's BYE: the dialog is over for us, whatever the
    // far end still sends in it (RFC 3261 section 15).
    bool GetByeSent() const { return FByeSent; }
    void SetByeSent() { FByeSent = true; }

    // Digits queued for RFC 2833 sending and not sent yet, oldest first.
    std::string GetDtmfCode() { return FRtp.QueuedDigits(); }
    // The SSRC of the call's outgoing RTP stream.
    uint32_t GetSSRC() const { return FRtp.GetSSRC(); }
    // One datagram from IP:Port into the session's RTP or RTCP receive path, as its
    // sockets hand them over: for harnesses that feed a call without sockets.
    void ReceiveRtp(const std::string& IP, int32_t Port, const uint8_t* Buffer, int32_t Size)
    {
        FRtp.ReceiveRtp(IP, Port, Buffer, Size);
    }
    void ReceiveRtcp(const std::string& IP, int32_t Port, const uint8_t* Buffer, int32_t Size)
    {
        FRtp.ReceiveRtcp(IP, Port, Buffer, Size);
    }
    // Time between RTCP reports; takes effect at the next media start.
    uint32_t GetRtcpInterval() const { return FRtp.GetRtcpInterval(); }
    void SetRtcpInterval(uint32_t Milliseconds) { FRtp.SetRtcpInterval(Milliseconds); }

private:
    ISipCallPtr Self() { return shared_from_this(); }
    ISipEventHandlerPtr Handler();
    std::string Read(const std::string& Field);
    void Write(std::string& Field, const std::string& Value);
    std::string RouteLines(const char* Name);
    void StartMedia();
    void StopMedia();
    // Starts or stops the media; FMediaLock is held.
    void SwitchMedia(bool Value);
    // The media path's steps (callmedia.cpp).
    TRtpSessionHandlers SessionHandlers();
    // Writes the payload of one captured frame (the session's frame writer).
    bool MakeFrame(int16_t* Buffer, uint8_t* Payload, TRtpFrame& Frame);
    void ProcessOutgoingFrame(int16_t* Buffer);
    void ProcessRtpAudio(const TRtpPacketView& Packet);
    void TestSilence(const int16_t* Frame);
    // Reports a digit received in the media once per key press, whichever way it came.
    void MediaDigit(char Digit, TDtmfWay Way);

    TTickSource FTicks;
    std::mutex FFieldLock;  // one plain text field or reference copied at a time

    std::atomic<uint32_t> FSilenceTimeout{0};
    std::atomic<int32_t> FSilenceThreshold{0};
    std::atomic<uint32_t> FSilenceSec{0};
    std::atomic<uint32_t> FDTMFMSec{0};
    std::atomic<int32_t> FLocalRtpPort{0};
    ISipAccountPtr FAccount;
    std::string FRemoteURI;
    std::string FLocalURI;
    std::string FRes;
    std::string FCallID;
    std::recursive_mutex FCriticalSection;
    std::recursive_mutex FConfLock;
    std::recursive_mutex FRecLock;
    std::recursive_mutex FWavLock;
    std::recursive_mutex FSpeakerLock;
    std::recursive_mutex FMicrophoneLock;
    std::recursive_mutex FUserInputLock;
    std::atomic<TCallState> FState{csInactive};
    std::string FLocalTag;
    std::string FRemoteTag;
    std::string FVia;
    std::atomic<TCallType> FCallType{ctOutgoing};
    std::atomic<bool> FActive{false};
    std::recursive_mutex FMediaLock;
    std::atomic<bool> FMediaWanted{false};
    std::atomic<bool> FWithoutSockets{false};
    std::atomic<bool> FCancelled{false};
    std::atomic<bool> FByeSent{false};
    std::atomic<uint32_t> FMediaRestarts{0};
    uint32_t FMediaRestartsDone = 0;  // guarded by FMediaLock
    std::atomic<int32_t> FAudioOutDeviceID{-1};
    std::atomic<int32_t> FAudioInDeviceID{-1};
    std::atomic<int32_t> FEnableAudioOut{1};
    std::atomic<int32_t> FEnableAudioIn{1};
    IAudioCodecPtr FAudioCodec;
    TDateTime FCallTime;
    std::atomic<bool> FPrev101{false};
    std::string FSendRecv{"sendrecv"};
    std::string FOpaque, FQop, FNonce, FCNonce, FRealm;
    std::atomic<bool> FOnHold{false};
    std::atomic<int32_t> FSessionNo{0};
    std::atomic<int32_t> FSessionID;
    std::string FContactServerIP;
    std::string FContactPort;
    std::string FBranch;
    ISipMicrophonePtr FMicrophone;
    ISipSpeakerPtr FSpeaker;
    ISipRecorderPtr FRecorder;
    std::string FServer;
    IWavFilePtr FWavFile;
    std::string FViaAddress, FViaPort;
    std::string FFromAddr, FToAddr;
    std::vector<std::string> FRouteSet;
    std::string FAutLine;
    std::string FRemoteUser;
    std::string FRemoteTarget;
    std::atomic<int32_t> FLocalSeqNum{0};
    std::atomic<int32_t> FRemoteSeqNum{0};
    ISipConferencePtr FConference;
    std::string FNumberToTransfer;
    std::atomic<int32_t> FTag{0};
    std::atomic<int32_t> Fline_ref{0};
    std::atomic<int32_t> FLastStatus{0};
    std::string FReason;
    std::string FReasonPhrase;
    ISipEventHandlerPtr FEventHandler;
    TJitterBuffer FInBuffer;

    // Receive path: the RTP socket thread only.
    TDtmfToneReceiver FToneReceiver;
    TDtmfDuplicates FDtmfDuplicates;

    std::string FUserInput;
    TSyncEvent FRingBackEvent, FSilenceEvent, FDtmfEvent, FConnectEvent, FDisconnectEvent, FStopPlayingEvent;
    // Last, so that it goes first: its threads stop before what its handlers touch.
    TRtpSession FRtp;
};

}  // namespace quorel
