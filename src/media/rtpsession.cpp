// The RTP session: its sockets, where its packets go, the send and receive paths and
// RTCP. How they fit together is told in the header.
#include "media/rtpsession.h"

#include <algorithm>
#include <chrono>

#include "base/error.h"
#include "media/audioframe.h"
#include "media/byteorder.h"

namespace quorel {
namespace {

// The RTP clock of every audio codec we speak counts samples at the call rate.
constexpr int32_t kClockRate = static_cast<int32_t>(kCallRate);

// Receive time in RTP timestamp units, for the jitter estimate.
uint32_t ArrivalUnits()
{
    using namespace std::chrono;
    const auto us = duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
    // The time is scaled in 64 bits and then cut to 32, so only differences between arrivals mean
    // anything. At a rate of 8000, one second (1,000,000 us) gives 8000 units.
    return uint32_t(uint64_t(us) * kClockRate / 1000000u);
}

}  // namespace

TRtpSession::TRtpSession(uint32_t ASSRC, TRtpSessionHandlers AHandlers) : FSSRC(ASSRC), FHandlers(std::move(AHandlers))
{
}

TRtpSession::~TRtpSession()
{
    Close();
}

// --- Sockets ---------------------------------------------------------------------------

void TRtpSession::HoldPort(TUdpPortHold Hold)
{
    std::lock_guard lock(FSocketLock);
    FPortHold = std::move(Hold);
}

void TRtpSession::DropPortHold()
{
    std::optional<TUdpPortHold> held;
    std::lock_guard lock(FSocketLock);
    // The hold moves into a local declared before the lock, so the port is let go only after
    // FSocketLock has been released.
    held.swap(FPortHold);
}

void TRtpSession::Open(int32_t LocalPort)
{
    {
        std::lock_guard lock(FRtpStateLock);
        ForgetLatchedPeer();
    }
    std::optional<TUdpPortHold> held;
    {
        std::lock_guard lock(FSocketLock);
        // The hold is taken out whatever its port; a hold for another port is let go when Open
        // returns.
        held.swap(FPortHold);
    }
    const auto receive = [this](const std::string& IP, int32_t Port, const uint8_t* Buffer, int32_t Size) {
        ReceiveRtp(IP, Port, Buffer, Size);
    };
    // The port offered is still held the first time; later opens (a restart after the far
    // end moved) bind it afresh.
    auto rtp = held && held->Port() == LocalPort ? std::make_unique<TUdpSocket>(std::move(*held), receive)
                                                 : std::make_unique<TUdpSocket>(LocalPort, receive);
    std::unique_ptr<TUdpSocket> rtcp;
    // A failure on the RTCP port is swallowed: FRtcpSocket stays empty and SendRtcp sends nothing.
    // If the RTP socket throws above, Open leaves before either socket field changes, with the
    // latch already forgotten.
    try {
        TUdpSocketTimers timers;
        // The interval is read only here, which is why SetRtcpInterval takes effect at the next
        // Open.
        timers.KeepAliveInterval = std::chrono::milliseconds(FRtcpInterval.load());
        rtcp = std::make_unique<TUdpSocket>(
            LocalPort + 1,
            [this](const std::string& IP, int32_t Port, const uint8_t* Buffer, int32_t Size) {
                ReceiveRtcp(IP, Port, Buffer, Size);
            },
            [this] { SendRtcpReport(); }, timers);
    } catch (const Error&) {
    }
    std::lock_guard lock(FSocketLock);
    FRtpSocket = std::move(rtp);
    FRtcpSocket = std::move(rtcp);
}

void TRtpSession::Close()
{
    // Both sockets are moved out under FSocketLock and closed after it is released. Closing joins
    // the socket's thread, and the RTCP thread may be waiting for FSocketLock in SendRtcp; holding
    // the lock here would deadlock.
    std::unique_ptr<TUdpSocket> rtp, rtcp;
    {
        std::lock_guard lock(FSocketLock);
        rtp = std::move(FRtpSocket);
        rtcp = std::move(FRtcpSocket);
    }
    // The last reference to the owner may go on the RTP or RTCP thread itself (a handler
    // that lets it go inside a notification from the receive path).
    CloseUdpSocket(std::move(rtp));
    CloseUdpSocket(std::move(rtcp));
}

// --- Peer address ----------------------------------------------------------------------

std::string TRtpSession::GetRemoteAddress()
{
    std::lock_guard lock(FRtpStateLock);
    return FRemoteAddress;
}

void TRtpSession::SetRemoteAddress(const std::string& Value)
{
    std::lock_guard lock(FRtpStateLock);
    // Only a change forgets the latch, so repeating an unchanged negotiation keeps answering the
    // latched source.
    if (FRemoteAddress == Value)
        return;
    FRemoteAddress = Value;
    ForgetLatchedPeer();
}

int32_t TRtpSession::GetRemotePort()
{
    std::lock_guard lock(FRtpStateLock);
    return FRemotePort;
}

void TRtpSession::SetRemotePort(int32_t Value)
{
    std::lock_guard lock(FRtpStateLock);
    if (FRemotePort == Value)
        return;
    FRemotePort = Value;
    ForgetLatchedPeer();
}

void TRtpSession::ForgetLatchedPeer()
{
    FLatched = false;
    FCandidatePackets = 0;
}

void TRtpSession::PeerAddress(std::string& IP, int32_t& Port)
{
    std::lock_guard lock(FRtpStateLock);
    IP = FLatched ? FLatchedIP : FRemoteAddress;
    Port = FLatched ? FLatchedPort : FRemotePort;
}

bool TRtpSession::AcceptSource(const std::string& IP, int32_t Port, uint32_t SSRC)
{
    std::lock_guard lock(FRtpStateLock);
    const std::string& peerIP = FLatched ? FLatchedIP : FRemoteAddress;
    const int32_t peerPort = FLatched ? FLatchedPort : FRemotePort;
    // A packet from the current peer sets the count back to zero, which the FCandidatePackets > 0
    // test below relies on: the candidate's next packet then starts over at one.
    if (IP == peerIP && Port == peerPort) {
        FCandidatePackets = 0;
        return true;
    }
    if (IP == FCandidateIP && Port == FCandidatePort && SSRC == FCandidateSSRC && FCandidatePackets > 0) {
        ++FCandidatePackets;
    } else {
        FCandidateIP = IP;
        FCandidatePort = Port;
        FCandidateSSRC = SSRC;
        FCandidatePackets = 1;
    }
    // With kLatchPackets 5, the candidate's packets one to four are refused, and ReceiveRtp counts
    // them as ignored. The fifth latches and is accepted; after that, the peer test above accepts
    // the source directly.
    if (FCandidatePackets < kLatchPackets)
        return false;
    FLatched = true;
    FLatchedIP = IP;
    FLatchedPort = Port;
    FCandidatePackets = 0;
    return true;
}

// --- Send path -------------------------------------------------------------------------

void TRtpSession::SendFrame(const TRtpFrameWriter& Writer)
{
    std::lock_guard sendLock(FSendLock);
    // The previous turn's packet must leave before Writer runs, because both use the one buffer
    // FPacket.
    if (FPacketReady)
        SendPrepared();
    FPacketReady = false;

    TRtpFrame frame;
    if (!Writer(FPacket.data() + kRtpHeaderBytes, frame))
        return;
    const uint32_t timeStamp = FTimeStamp;
    WriteRtpHeader(FPacket.data(), {false, frame.PayloadType, uint16_t(FSeqNo), timeStamp, FSSRC});
    FPayloadSize = std::clamp(frame.PayloadSize, 0, kRtpMaxPayloadBytes);
    ++FSeqNo;
    FTimeStamp = timeStamp + frame.Samples;
    // A held frame still moved the sequence number and timestamp on, but with FPacketReady false
    // the next turn never sends it.
    FPacketReady = frame.Send;
}

void TRtpSession::SendPrepared()
{
    if (!SendTelephoneEvent())
        SendRtp(FPacket.data(), FPayloadSize + kRtpHeaderBytes);
}

bool TRtpSession::SendTelephoneEvent()
{
    char digit;
    {
        std::lock_guard lock(FDtmfLock);
        if (FDtmfCode.empty())
            return false;
        digit = FDtmfCode[0];
        if (TelephoneEventCode(digit) < 0) {
            FDtmfCode.erase(0, 1);  // no event for it: the frame goes as audio
            return false;
        }
    }
    // The prepared packet keeps its sequence number; every packet of one event carries
    // the timestamp of the event's first frame, and that first packet has the marker
    // (RFC 4733 section 2.5.1).
    uint8_t* packet = FPacket.data();
    const bool first = FDtmfCounter == 0;
    if (first)
        FEventTimeStamp = GetBe32(packet + 4);
    ++FDtmfCounter;
    const bool end = FDtmfCounter == kTelephoneEventFrames;
    const uint16_t seqNo = GetBe16(packet + 2);
    WriteRtpHeader(packet, {first, kTelephoneEventPayloadType, seqNo, FEventTimeStamp, FSSRC});
    // The duration grows by one frame per packet, so the third packet of an event carries three
    // frames' samples.
    WriteTelephoneEvent(packet + kRtpHeaderBytes, {uint8_t(TelephoneEventCode(digit)), end, kTelephoneEventVolume,
                                                   uint16_t(FDtmfCounter * int32_t(kFrameSamples))});
    constexpr int32_t size = kRtpHeaderBytes + kTelephoneEventBytes;
    SendRtp(packet, size);
    if (end) {
        // The end packet twice more, on the next sequence numbers: later audio follows them.
        for (int32_t copy = 1; copy < kTelephoneEventEndCopies; ++copy) {
            // FSeqNo already points past the prepared packet. If that packet is on 100, the end
            // copies go out on 101 and 102, and the next audio packet gets 103.
            ++FSeqNo;
            WriteRtpHeader(packet, {false, kTelephoneEventPayloadType, uint16_t(FSeqNo - 1), FEventTimeStamp, FSSRC});
            SendRtp(packet, size);
        }
        // The digit leaves the queue only after its end packets, so QueuedDigits still shows the
        // digit being sent.
        FDtmfCounter = 0;
        std::lock_guard lock(FDtmfLock);
        FDtmfCode.erase(0, 1);
    }
    return true;
}

void TRtpSession::SendRtp(const uint8_t* Packet, int32_t Size)
{
    std::string ip;
    int32_t port = 0;
    // The address is read under FRtpStateLock, and that lock is released before FSocketLock is
    // taken, keeping both locks leaves.
    PeerAddress(ip, port);
    {
        std::lock_guard lock(FSocketLock);
        if (!FRtpSocket)
            return;
        try {
            FRtpSocket->Send(ip, port, Packet, Size);
        } catch (const Error&) {
            return;  // an address that cannot be sent to drops the packet, not the session
        }
    }
    // A packet is counted only after a successful send; its octets count the payload without the
    // 12-byte header.
    std::lock_guard lock(FRtpStateLock);
    ++FStatistics.PacketsSent;
    FStatistics.OctetsSent += uint32_t(Size - kRtpHeaderBytes);
}

void TRtpSession::QueueDigits(const std::string& Digits)
{
    std::lock_guard lock(FDtmfLock);
    FDtmfCode += Digits;
}

std::string TRtpSession::QueuedDigits()
{
    std::lock_guard lock(FDtmfLock);
    return FDtmfCode;
}

// --- Receive path ----------------------------------------------------------------------

void TRtpSession::ReceiveRtp(const std::string& IP, int32_t Port, const uint8_t* Buffer, int32_t Size)
{
    std::shared_ptr<const void> owner;
    if (FHandlers.HoldOwner && !(owner = FHandlers.HoldOwner()))
        return;
    if (Size <= 0)
        return;
    TRtpPacketView packet;
    // Datagrams longer than kRtpMaxPacketBytes are read cut to that length. Malformed packets and
    // refused sources are counted as ignored and reach no handler.
    if (!ReadRtpPacket(Buffer, std::min(Size, kRtpMaxPacketBytes), packet) ||
        !AcceptSource(IP, Port, packet.Header.SSRC)) {
        std::lock_guard lock(FRtpStateLock);
        ++FStatistics.PacketsIgnored;
        return;
    }
    // The arrival time is taken before the handlers run, so the time they spend does not enter the
    // jitter.
    const uint32_t arrival = ArrivalUnits();
    if (packet.Header.PayloadType == kTelephoneEventPayloadType) {
        const char digit = FEventReceiver.Receive(packet.Header.TimeStamp, packet.Payload, packet.PayloadSize);
        if (FHandlers.TelephoneEvent)
            FHandlers.TelephoneEvent(digit, FEventReceiver.InProgress());
    } else if (FHandlers.Audio) {
        FHandlers.Audio(packet);
    }
    std::lock_guard lock(FRtpStateLock);
    FReceiveStats.Update(packet.Header.SSRC, packet.Header.SeqNo, packet.Header.TimeStamp, arrival);
}

// --- RTCP ------------------------------------------------------------------------------

void TRtpSession::SendRtcpReport()
{
    uint8_t packet[kRtcpMaxPacketBytes];
    int32_t size = 0;
    {
        std::lock_guard lock(FRtpStateLock);
        const uint64_t now = NtpNow();
        TRtcpSenderInfo sender;
        // A sender report goes out only if packets were sent since the last report. With 250 sent
        // then and 250 now, for instance while held, this one is a receiver report.
        const bool sent = FStatistics.PacketsSent != FSentAtLastReport;
        FSentAtLastReport = FStatistics.PacketsSent;
        if (sent) {
            sender.Ntp = now;
            sender.RtpTimeStamp = FTimeStamp;
            sender.Packets = FStatistics.PacketsSent;
            sender.Octets = FStatistics.OctetsSent;
        }
        TRtcpReportBlock block;
        const bool haveBlock = FReceiveStats.HaveSource();
        if (haveBlock) {
            block.SSRC = FReceiveStats.SSRC();
            block.FractionLost = FReceiveStats.TakeFractionLost();
            block.CumulativeLost = FReceiveStats.Lost();
            block.ExtendedMax = FReceiveStats.ExtendedMax();
            block.Jitter = FReceiveStats.Jitter();
            // FLastSR stays zero until the peer's first sender report. Until then LSR and DLSR go
            // out as zero, from which the peer can compute no round trip.
            if (FLastSR != 0) {
                block.LastSR = FLastSR;
                // Both are in 1/65536 s: a peer report that came half a second ago gives a DLSR of
                // 32768.
                block.DelaySinceLastSR = NtpMiddle(now) - NtpMiddle(FLastSRArrival);
            }
        }
        size = WriteRtcpReport(packet, FSSRC, sent ? &sender : nullptr, haveBlock ? &block : nullptr,
                               "quorel-" + std::to_string(FSSRC));
        ++FStatistics.ReportsSent;
    }
    // The report is built under FRtpStateLock and sent after that lock is released.
    SendRtcp(packet, size);
}

void TRtpSession::SendRtcp(const uint8_t* Packet, int32_t Size)
{
    std::string ip;
    int32_t port = 0;
    PeerAddress(ip, port);
    std::lock_guard lock(FSocketLock);
    // A port of 0 means no peer port is known yet, and no report goes out.
    if (FRtcpSocket && port > 0) {
        try {
            FRtcpSocket->Send(ip, port + 1, Packet, Size);
        } catch (const Error&) {
        }
    }
}

void TRtpSession::ReceiveRtcp(const std::string& IP, int32_t /*Port*/, const uint8_t* Buffer, int32_t Size)
{
    std::shared_ptr<const void> owner;
    if (FHandlers.HoldOwner && !(owner = FHandlers.HoldOwner()))
        return;
    std::string peerIP;
    int32_t peerPort = 0;
    PeerAddress(peerIP, peerPort);
    TRtcpReceived report;
    // Only the sender's IP is compared, not its port. Anything ReadRtcpCompound refuses is dropped
    // without being counted.
    if (IP != peerIP || !ReadRtcpCompound(Buffer, Size, FSSRC, report))
        return;
    const uint64_t now = NtpNow();
    std::lock_guard lock(FRtpStateLock);
    ++FStatistics.ReportsReceived;
    if (report.HasSenderInfo) {
        // The middle 32 bits are kept because our next report block sends them back as LSR. The
        // arrival time is kept for computing its DLSR.
        FLastSR = NtpMiddle(report.Sender.Ntp);
        FLastSRArrival = now;
    }
    if (report.HasBlockForUs) {
        FStatistics.PeerPacketsLost = report.Block.CumulativeLost;
        // Clock units become milliseconds: 80 units at 8000 per second is 10 ms.
        FStatistics.PeerJitterMs = report.Block.Jitter * 1000.0 / kClockRate;
        if (report.Block.LastSR != 0) {
            // RFC 3550 section 6.4.1: the round trip is now less the peer's delay and our SR's time.
            const uint32_t rtt = NtpMiddle(now) - report.Block.LastSR - report.Block.DelaySinceLastSR;
            // A wrapped result of 2^31 or more stands for a negative time, and leaves the previous
            // RoundTripMs, or −1, in place.
            if (rtt < 0x80000000u)  // a peer clock that runs ahead gives nothing usable
                FStatistics.RoundTripMs = rtt * 1000.0 / 65536.0;
        }
    }
}

TRtpStatistics TRtpSession::GetStatistics()
{
    std::lock_guard lock(FRtpStateLock);
    // The snapshot is taken under FRtpStateLock. The receive figures are filled in from
    // FReceiveStats at this moment; they are not kept in FStatistics.
    TRtpStatistics figures = FStatistics;
    figures.PacketsReceived = FReceiveStats.Received();
    figures.PacketsLost = FReceiveStats.Lost();
    figures.JitterMs = FReceiveStats.Jitter() * 1000.0 / kClockRate;
    return figures;
}

}  // namespace quorel
