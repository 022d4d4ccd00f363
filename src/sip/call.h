// TCall: one SIP call behind ISipCall. It keeps what the engine learns about the call's
// dialog (URIs, tags, Via, route set, sequence numbers, the digest challenge, the SDP
// session values) and what its media needs (RTP socket, codec, jitter buffer, devices,
// clip, conference, recorder, DTMF queue), and reports progress through six auto-reset
// events. The call speaks no SIP itself: the engine and the builders read and write it.
//
// Locking: the eight reentrant locks of the call guard the media references and the
// sockets, one at a time; FCriticalSection (Lock/Unlock) is the outer one the engine holds
// around groups of dialog fields. Besides them, a private field lock makes each plain
// text accessor a safe copy between threads; it is held only while one field is copied
// and never while another lock is taken. Numbers and flags are atomics.
//
// The media threads never take FCriticalSection: the engine may hold it while media
// stops, which waits for those threads. Three small private locks serve them instead,
// each held for a few lines and never around a wait for a thread:
// - FDtmfLock guards the queue of digits to send (AddDtmfCode appends under it, inside
//   FCriticalSection when the engine calls; the send path reads and shortens it);
// - FSendLock is held by the send path for one frame: the prepared packet, sequence
//   number, timestamp and event counter belong to it;
// - FRtpStateLock guards what the receive thread learns and the RTCP thread and the
//   send path read: the receive statistics, the latched peer address, the peer's report
//   figures.
//
// Media path. The capture thread runs SendAudioFrame: each frame sends the packet made
// from the frame before (or queued RFC 2833 events in its place), then makes the next one
// from a playing clip, the comfort frame while muted, or the captured audio, after the
// conference and the recorder have seen it. Nothing is sent while the call is held. The
// RTP socket thread runs the receive path: RTP only from the negotiated peer address (or
// from a new one after kLatchPackets packets in a row of one SSRC with nothing from the
// peer between, for peers behind NAT), telephone events reported once per event, audio
// decoded with the call's codec (which follows the peer among 0, 3 and 8), put in the
// jitter buffer, searched for in-band key tones, tested for silence and played while the
// speaker has room. A key press that comes both as an event and as tones is reported
// once; digits from the media skip DtmfReceived's 120 ms spacing, which would swallow
// keys dialled at ten a second. The codec is
// taken as a counted reference for each frame, so one replaced meanwhile stays alive
// until both paths are done with it. RTCP runs on the port above RTP with its own socket
// thread: a report every GetRtcpInterval (also while held) and the peer's reports read
// into GetRtpStatistics.
//
// Silence: a received frame is silent when the RMS of its samples is below
// GetSilenceThreshold, in 16-bit sample units (500 is about −36 dBFS); an active call
// reports silence once per GetSilenceTimeout of continuous silence.
//
// Media start and stop open and close devices and join threads, so they never run under
// the call list lock or FCriticalSection. The engine only asks for a change while it holds those
// (RequestMedia, RequestMediaRestart) and makes it with ApplyMedia once it has given them
// up. FMediaLock serialises the changes: SetActive and ApplyMedia take it, the handler's
// StartMedia and StopMedia and the RTP socket's open and close run under it and under no
// other lock of the engine or the call.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/dtmfduplicates.h"
#include "media/dtmftones.h"
#include "media/jitterbuffer.h"
#include "media/rtcp.h"
#include "media/rtppacket.h"
#include "media/telephoneevent.h"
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
    // Packets in a row from one new source before the call takes it for the peer's.
    static constexpr int32_t kLatchPackets = 5;
    static constexpr uint32_t kRtcpIntervalMs = 5000;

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
    int32_t GetRemoteRtpPort() override { return FRemoteRtpPort; }
    // A new address or port from the far end's SDP replaces the one the media latched to.
    void SetRemoteRtpPort(int32_t Value) override;
    std::string GetRemoteRtpAddress() override { return Read(FRemoteRtpAddress); }
    void SetRemoteRtpAddress(const std::string& Value) override;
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
    TRtpStatistics GetRtpStatistics() override;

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
    std::string GetDtmfCode();
    // The SSRC of the call's outgoing RTP stream.
    uint32_t GetSSRC() const { return FSSRC; }
    // The receive handlers of the RTP and RTCP sockets: one datagram from IP:Port. Each
    // runs on its socket's thread only.
    void ReceiveRtp(const std::string& IP, int32_t Port, const uint8_t* Buffer, int32_t Size);
    void ReceiveRtcp(const std::string& IP, int32_t Port, const uint8_t* Buffer, int32_t Size);
    // Time between RTCP reports; takes effect at the next media start.
    uint32_t GetRtcpInterval() const { return FRtcpInterval; }
    void SetRtcpInterval(uint32_t Milliseconds) { FRtcpInterval = Milliseconds; }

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
    // Takes the RTP socket out of the call and closes it; closing joins its thread, so it
    // happens outside FSocketLock.
    void CloseSocket();
    void OpenSockets();
    // The media path's steps (callmedia.cpp).
    bool AcceptSource(const std::string& IP, int32_t Port, uint32_t SSRC);
    void ProcessOutgoingFrame(int16_t* Buffer);
    void SendPrepared();        // under FSendLock
    bool SendTelephoneEvent();  // under FSendLock; false when the audio packet goes instead
    void SendRtp(const uint8_t* Packet, int32_t Size);
    void ProcessRtpAudio(const TRtpPacketView& Packet);
    void TestSilence(const int16_t* Frame);
    // Reports a digit received in the media once per key press, whichever way it came.
    void MediaDigit(char Digit, TDtmfWay Way);
    void SendRtcpReport();
    // Where RTP goes: the latched source when there is one, else the negotiated address.
    void PeerAddress(std::string& IP, int32_t& Port);
    // Drops the latched source and any candidate: the far end named a new media address.
    void ForgetLatchedPeer();

    TTickSource FTicks;
    std::mutex FFieldLock;  // one plain text field or reference copied at a time

    std::atomic<uint32_t> FSilenceTimeout{0};
    std::atomic<int32_t> FSilenceThreshold{0};
    std::atomic<uint32_t> FSilenceSec{0};
    std::atomic<uint32_t> FDTMFMSec{0};
    std::atomic<int32_t> FLocalRtpPort{0};
    std::atomic<int32_t> FRemoteRtpPort{0};
    ISipAccountPtr FAccount;
    std::string FRemoteURI;
    std::string FLocalURI;
    std::string FRes;
    std::string FCallID;
    uint32_t FSSRC;
    std::recursive_mutex FCriticalSection;
    std::recursive_mutex FConfLock;
    std::recursive_mutex FRecLock;
    std::recursive_mutex FSocketLock;
    std::recursive_mutex FWavLock;
    std::recursive_mutex FSpeakerLock;
    std::recursive_mutex FMicrophoneLock;
    std::recursive_mutex FUserInputLock;
    std::atomic<TCallState> FState{csInactive};
    std::string FLocalTag;
    std::string FRemoteTag;
    std::string FVia;
    std::atomic<TCallType> FCallType{ctOutgoing};
    std::string FRemoteRtpAddress;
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
    std::unique_ptr<TUdpSocket> FUdpSocket;
    std::unique_ptr<TUdpSocket> FRtcpSocket;   // guarded by FSocketLock like FUdpSocket
    std::optional<TUdpPortHold> FRtpPortHold;  // guarded by FSocketLock like FUdpSocket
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
    std::mutex FDtmfLock;
    std::string FDtmfCode;  // guarded by FDtmfLock

    // Send path, guarded by FSendLock.
    std::mutex FSendLock;
    std::array<uint8_t, kRtpMaxPacketBytes> FRtpPacketToSend{};
    int32_t FRtpPacketPayloadSize = 0;
    bool FPacketReady = false;  // a packet is prepared and not held back
    int32_t FRtpSeqNo = 0;
    std::atomic<uint32_t> FTimeStamp{0};  // also read for the sender report
    int32_t FDtmfCounter = 0;
    uint32_t FEventTimeStamp = 0;  // every packet of one sent event carries its start

    // Receive path: the RTP socket thread only.
    TTelephoneEventReceiver FEventReceiver;
    TDtmfToneReceiver FToneReceiver;
    TDtmfDuplicates FDtmfDuplicates;

    // Guarded by FRtpStateLock.
    std::mutex FRtpStateLock;
    TRtpReceiveStats FReceiveStats;
    TRtpStatistics FStatistics;
    bool FLatched = false;
    std::string FLatchedIP;
    int32_t FLatchedPort = 0;
    std::string FCandidateIP;
    int32_t FCandidatePort = 0;
    uint32_t FCandidateSSRC = 0;
    int32_t FCandidatePackets = 0;
    uint32_t FLastSR = 0;         // middle of the NTP time of the peer's last SR
    uint64_t FLastSRArrival = 0;  // our NTP time when it came
    uint32_t FSentAtLastReport = 0;

    std::atomic<uint32_t> FRtcpInterval{kRtcpIntervalMs};
    std::string FUserInput;
    TSyncEvent FRingBackEvent, FSilenceEvent, FDtmfEvent, FConnectEvent, FDisconnectEvent, FStopPlayingEvent;
};

}  // namespace quorel
