// TRtpSession: one RTP session (RFC 3550) with one peer, below any signalling: the RTP
// and RTCP sockets, where packets go, the packets each captured frame becomes, telephone
// events (RFC 4733) both ways, and the reports and figures of RTCP. What the audio
// packets carry is its owner's business: the owner writes each payload on the send path
// and is handed each audio packet received.
//
// Send path (the owner's capture thread, SendFrame). Every frame's turn first sends the
// packet made at the turn before, or queued telephone events in its place (each digit
// nine event packets on the audio packets' sequence numbers, the end packet three times
// in all), then has the owner write the next payload and prepares its packet: a packet
// leaves one frame after its audio was captured. A packet made while held is never sent,
// but sequence number and timestamp go on. Packets go to the negotiated address or to
// the source the session latched to.
//
// Receive path (the RTP socket thread). RTP is taken only from the negotiated address,
// or from a new one after kLatchPackets packets in a row of one SSRC with nothing from the
// negotiated address between: a peer behind NAT sends from an address its SDP does not
// name (symmetric RTP), and the session answers there from then on. A new negotiated
// address or port forgets the latch. Telephone events give one digit per event; every
// other payload type goes to the owner's audio handler; the receive statistics count a
// packet once it has been handled, so that a reader of the figures sees its effects.
//
// RTCP runs on the port above RTP with a socket thread of its own: a compound report
// every GetRtcpInterval (a sender report while we send, else a receiver report, with one
// block about the peer's stream), and the peer's reports, taken only from the peer's
// address, read into the figures. The RTCP port being taken costs the reports, not the
// session.
//
// Each direction passes one place: every RTP packet leaves through SendRtp and arrives
// through ReceiveRtp, every RTCP packet leaves through SendRtcp and arrives through
// ReceiveRtcp. Whatever must see each packet of the session belongs there.
//
// Locking. No lock is held while a handler of the owner runs, except that SendFrame runs
// the owner's frame writer under FSendLock.
// - FSendLock is held by SendFrame for one frame's turn: the prepared packet, the
//   sequence number, the timestamp and the event counter belong to it. The three locks
//   below may be taken inside it, and so may the owner's own locks in the frame writer.
// - FDtmfLock guards the queue of digits to send.
// - FRtpStateLock guards what the receive thread learns and the send path and the RTCP
//   thread read: the negotiated address and port, the latched source and the candidate,
//   the receive statistics, the figures and the peer's last sender report.
// - FSocketLock guards the two sockets and the port held for them: their creation, their
//   removal and every send. Closing a socket joins its thread, so it happens outside.
// FDtmfLock, FRtpStateLock and FSocketLock are leaves: no other lock is taken under them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "media/rtcp.h"
#include "media/rtppacket.h"
#include "media/telephoneevent.h"
#include "net/udp.h"

namespace quorel {

// What the owner of a session hears from its receive path. Each runs on the RTP socket
// thread; any may be empty.
struct TRtpSessionHandlers {
    // A reference that keeps the owner alive while one datagram is handled, or nothing
    // once the owner is going away: the datagram is then dropped. Empty for an owner that
    // outlives the session's sockets.
    std::function<std::shared_ptr<const void>()> HoldOwner;
    // An RTP packet of any payload type but telephone events, from the peer.
    std::function<void(const TRtpPacketView& Packet)> Audio;
    // Every telephone-event packet from the peer: the digit whose event it starts ('\0'
    // for none) and whether an event is in progress after it.
    std::function<void(char Digit, bool InProgress)> TelephoneEvent;
};

// What the owner wrote into the payload of one frame's packet.
struct TRtpFrame {
    uint8_t PayloadType = 0;
    int32_t PayloadSize = 0;  // cut to kRtpMaxPayloadBytes
    uint32_t Samples = 0;     // the timestamp's advance
    bool Send = true;         // false while held: made, never sent
};

// Writes one frame's payload into Payload (room for kRtpMaxPayloadBytes bytes) and says
// what it wrote in Frame; false when there is nothing to send with (no codec yet).
using TRtpFrameWriter = std::function<bool(uint8_t* Payload, TRtpFrame& Frame)>;

class TRtpSession {
public:
    // Packets in a row from one new source before the session takes it for the peer's.
    static constexpr int32_t kLatchPackets = 5;
    static constexpr uint32_t kRtcpIntervalMs = 5000;

    TRtpSession(uint32_t ASSRC, TRtpSessionHandlers AHandlers);
    // Closes the sockets (see Close).
    ~TRtpSession();

    TRtpSession(const TRtpSession&) = delete;
    TRtpSession& operator=(const TRtpSession&) = delete;

    // The SSRC of our stream.
    uint32_t GetSSRC() const { return FSSRC; }

    // Keeps Hold's port for the RTP socket of the next Open: a port promised to the peer
    // is ours from the offer on. DropPortHold lets it go unused.
    void HoldPort(TUdpPortHold Hold);
    void DropPortHold();
    // Opens the RTP socket on LocalPort (taking over the held port when it is that one)
    // and the RTCP socket on the port above, and forgets any latched source. Throws as
    // TUdpSocket does when the RTP port cannot be had.
    void Open(int32_t LocalPort);
    // Closes both sockets from any thread, also from a handler on their own threads; the
    // handlers are not called again. Sends find no socket until the next Open.
    void Close();

    // The peer's address and RTP port as negotiated; RTCP goes to the port above.
    std::string GetRemoteAddress();
    void SetRemoteAddress(const std::string& Value);
    int32_t GetRemotePort();
    void SetRemotePort(int32_t Value);

    // One frame's turn on the send path (see above). Writer runs under FSendLock.
    void SendFrame(const TRtpFrameWriter& Writer);
    // Digits to send as telephone events, appended to the queue; the ones not sent yet,
    // oldest first. A character with no event is dropped in its turn, and that frame's
    // audio goes instead.
    void QueueDigits(const std::string& Digits);
    std::string QueuedDigits();

    // The receive handlers of the RTP and RTCP sockets: one datagram from IP:Port. Each
    // runs on its socket's thread only.
    void ReceiveRtp(const std::string& IP, int32_t Port, const uint8_t* Buffer, int32_t Size);
    void ReceiveRtcp(const std::string& IP, int32_t Port, const uint8_t* Buffer, int32_t Size);

    // Time between RTCP reports; takes effect at the next Open.
    uint32_t GetRtcpInterval() const { return FRtcpInterval; }
    void SetRtcpInterval(uint32_t Milliseconds) { FRtcpInterval = Milliseconds; }
    TRtpStatistics GetStatistics();

private:
    bool AcceptSource(const std::string& IP, int32_t Port, uint32_t SSRC);
    // Where packets go: the latched source when there is one, else the negotiated address.
    void PeerAddress(std::string& IP, int32_t& Port);
    void ForgetLatchedPeer();   // under FRtpStateLock
    void SendPrepared();        // under FSendLock
    bool SendTelephoneEvent();  // under FSendLock; false when the audio packet goes instead
    void SendRtp(const uint8_t* Packet, int32_t Size);
    void SendRtcpReport();
    void SendRtcp(const uint8_t* Packet, int32_t Size);

    const uint32_t FSSRC;
    const TRtpSessionHandlers FHandlers;
    std::atomic<uint32_t> FRtcpInterval{kRtcpIntervalMs};

    std::mutex FSocketLock;
    std::unique_ptr<TUdpSocket> FRtpSocket;
    std::unique_ptr<TUdpSocket> FRtcpSocket;
    std::optional<TUdpPortHold> FPortHold;

    std::mutex FDtmfLock;
    std::string FDtmfCode;

    // Send path, guarded by FSendLock.
    std::mutex FSendLock;
    std::array<uint8_t, kRtpMaxPacketBytes> FPacket{};
    int32_t FPayloadSize = 0;
    bool FPacketReady = false;  // a packet is prepared and not held back
    int32_t FSeqNo = 0;
    std::atomic<uint32_t> FTimeStamp{0};  // also read for the sender report
    int32_t FDtmfCounter = 0;
    uint32_t FEventTimeStamp = 0;  // every packet of one sent event carries its start

    // Receive path: the RTP socket thread only.
    TTelephoneEventReceiver FEventReceiver;

    // Guarded by FRtpStateLock.
    std::mutex FRtpStateLock;
    std::string FRemoteAddress;
    int32_t FRemotePort = 0;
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
};

}  // namespace quorel
