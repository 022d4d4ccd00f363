// The call's media path: the RTP send path on the capture thread, the receive path on
// the RTP socket thread, RFC 2833 events both ways, silence reports and RTCP.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "base/error.h"
#include "media/audioframe.h"
#include "media/byteorder.h"
#include "sip/call.h"

namespace quorel {
namespace {

// Sent in place of the microphone's audio while audio-in is disabled.
constexpr int16_t kComfortFrame[kCodecFrameSamples] = {
    -8, -16, 0,  -8, -8, -8, -8, 0,  -8, 0,  -8, -8, 0, 0, 0,  0,  0, 0, 0,  -8, -16, 0, -8, -8, -8, -8, 0,
    -8, 0,   0,  -8, -8, -8, 0,  0,  -8, -8, -8, -8, 0, 0, -8, -8, 0, 0, -8, 0,  0,   0, 0,  -8, 0,  0,  0,
    0,  0,   0,  -8, 0,  0,  0,  0,  0,  0,  0,  0,  0, 0, 0,  0,  0, 0, 0,  0,  0,   0, 0,  -8, -8, -8, 8,
    0,  0,   0,  -8, 0,  -8, 0,  0,  -8, 0,  -8, -8, 0, 0, 0,  0,  0, 0, 8,  0,  0,   0, 0,  0,  0,  0,  0,
    8,  0,   0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0, 8, 0,  0,  8, 0, 8,  8,  0,   0, 8,  0,  8,  0,  0,
    0,  -8,  -8, 8,  0,  0,  0,  -8, 0,  0,  0,  -8, 0, 0, 0,  0,  0, 0, 0,  0,  0,   0, 0,  0,  0};

// Received frames are decoded into this many bytes: a jitter buffer slot and two spare.
constexpr int32_t kPcmBufferBytes = TJitterBuffer::kSlotBytes + 2;
// The RTP clock of every audio codec we speak counts samples at the call rate.
constexpr int32_t kClockRate = static_cast<int32_t>(kCallRate);

bool FollowsPeer(uint8_t PayloadType)
{
    return PayloadType == 0 || PayloadType == 3 || PayloadType == 8;
}

// Receive time in RTP timestamp units, for the jitter estimate.
uint32_t ArrivalUnits()
{
    using namespace std::chrono;
    const auto us = duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
    return uint32_t(uint64_t(us) * kClockRate / 1000000u);
}

}  // namespace

// --- Sockets ---------------------------------------------------------------------------

void TCall::OpenSockets()
{
    {
        std::lock_guard lock(FRtpStateLock);
        FLatched = false;
        FCandidatePackets = 0;
    }
    std::optional<TUdpPortHold> held;
    {
        std::lock_guard lock(FSocketLock);
        held.swap(FRtpPortHold);
    }
    const auto receive = [this](const std::string& IP, int32_t Port, const uint8_t* Buffer, int32_t Size) {
        ReceiveRtp(IP, Port, Buffer, Size);
    };
    // The port offered is still held the first time; later starts (a restart after the far
    // end moved) bind it afresh.
    auto rtp = held && held->Port() == FLocalRtpPort ? std::make_unique<TUdpSocket>(std::move(*held), receive)
                                                     : std::make_unique<TUdpSocket>(FLocalRtpPort, receive);
    // RTCP is a courtesy to the peer: a port above that is taken costs the reports, not
    // the call.
    std::unique_ptr<TUdpSocket> rtcp;
    try {
        TUdpSocketTimers timers;
        timers.KeepAliveInterval = std::chrono::milliseconds(FRtcpInterval.load());
        rtcp = std::make_unique<TUdpSocket>(
            FLocalRtpPort + 1,
            [this](const std::string& IP, int32_t Port, const uint8_t* Buffer, int32_t Size) {
                ReceiveRtcp(IP, Port, Buffer, Size);
            },
            [this] { SendRtcpReport(); }, timers);
    } catch (const Error&) {
    }
    std::lock_guard lock(FSocketLock);
    FUdpSocket = std::move(rtp);
    FRtcpSocket = std::move(rtcp);
}

void TCall::HoldLocalRtpPort(TUdpPortHold Hold)
{
    FLocalRtpPort = Hold.Port();
    std::lock_guard lock(FSocketLock);
    FRtpPortHold = std::move(Hold);
}

void TCall::DropRtpPortHold()
{
    std::optional<TUdpPortHold> held;
    std::lock_guard lock(FSocketLock);
    held.swap(FRtpPortHold);
}

void TCall::SetRemoteRtpPort(int32_t Value)
{
    if (FRemoteRtpPort.exchange(Value) != Value)
        ForgetLatchedPeer();
}

void TCall::SetRemoteRtpAddress(const std::string& Value)
{
    if (Read(FRemoteRtpAddress) == Value)
        return;
    Write(FRemoteRtpAddress, Value);
    ForgetLatchedPeer();
}

void TCall::ForgetLatchedPeer()
{
    std::lock_guard lock(FRtpStateLock);
    FLatched = false;
    FCandidatePackets = 0;
}

void TCall::PeerAddress(std::string& IP, int32_t& Port)
{
    {
        std::lock_guard lock(FRtpStateLock);
        if (FLatched) {
            IP = FLatchedIP;
            Port = FLatchedPort;
            return;
        }
    }
    IP = GetRemoteRtpAddress();
    Port = FRemoteRtpPort;
}

void TCall::SendRtp(const uint8_t* Packet, int32_t Size)
{
    std::string ip;
    int32_t port = 0;
    PeerAddress(ip, port);
    {
        std::lock_guard lock(FSocketLock);
        if (!FUdpSocket)
            return;
        try {
            FUdpSocket->Send(ip, port, Packet, Size);
        } catch (const Error&) {
            return;  // an address that cannot be sent to drops the packet, not the call
        }
    }
    std::lock_guard lock(FRtpStateLock);
    ++FStatistics.PacketsSent;
    FStatistics.OctetsSent += uint32_t(Size - kRtpHeaderBytes);
}

// --- Send path -------------------------------------------------------------------------

void TCall::SendAudioFrame(int16_t* Buffer)
{
    std::lock_guard sendLock(FSendLock);
    if (FPacketReady)
        SendPrepared();
    FPacketReady = false;

    // The codec is held for the whole frame: the receive thread may replace it meanwhile.
    const IAudioCodecPtr codec = GetAudioCodec();
    if (!codec)
        return;  // nothing to encode with until the engine or the peer names a codec

    bool clipAudio = false;
    if (const IWavFilePtr clip = GetWavFile()) {
        if (clip->GetPosition() + kCodecFrameBytes > clip->GetSize()) {
            if (const auto handler = Handler())
                handler->NotifyWavStopped(Self());
            FStopPlayingEvent.Set();
        } else {
            uint8_t bytes[kCodecFrameBytes];
            const int32_t got = clip->Read(bytes, kCodecFrameBytes);
            if (got == kCodecFrameBytes) {
                GetSamples(Buffer, bytes, kCodecFrameSamples);
                clipAudio = true;
            }
        }
    }
    if (!GetEnableAudioIn() && !clipAudio)
        std::memcpy(Buffer, kComfortFrame, sizeof kComfortFrame);
    ProcessOutgoingFrame(Buffer);

    FRtpPacketToSend.fill(0);
    const uint32_t timeStamp = FTimeStamp;
    WriteRtpHeader(FRtpPacketToSend.data(),
                   {false, uint8_t(codec->GetPayloadType()), uint16_t(FRtpSeqNo), timeStamp, FSSRC});
    FRtpPacketPayloadSize =
        std::clamp(codec->Encode(Buffer, FRtpPacketToSend.data() + kRtpHeaderBytes), 0, kRtpMaxPayloadBytes);
    ++FRtpSeqNo;
    FTimeStamp = timeStamp + uint32_t(codec->GetFrameSize());
    // Held: the packet is made (sequence and timestamp go on) but not sent; queued
    // digits wait.
    FPacketReady = !FOnHold;
}

void TCall::SendPrepared()
{
    if (!SendTelephoneEvent())
        SendRtp(FRtpPacketToSend.data(), FRtpPacketPayloadSize + kRtpHeaderBytes);
}

bool TCall::SendTelephoneEvent()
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
    // the timestamp of the event's first frame, and that first packet has the marker.
    uint8_t* packet = FRtpPacketToSend.data();
    const bool first = FDtmfCounter == 0;
    if (first)
        FEventTimeStamp = GetBe32(packet + 4);
    ++FDtmfCounter;
    const bool end = FDtmfCounter == kTelephoneEventFrames;
    const uint16_t seqNo = GetBe16(packet + 2);
    WriteRtpHeader(packet, {first, kTelephoneEventPayloadType, seqNo, FEventTimeStamp, FSSRC});
    WriteTelephoneEvent(packet + kRtpHeaderBytes, {uint8_t(TelephoneEventCode(digit)), end, kTelephoneEventVolume,
                                                   uint16_t(FDtmfCounter * kCodecFrameSamples)});
    constexpr int32_t size = kRtpHeaderBytes + kTelephoneEventBytes;
    SendRtp(packet, size);
    if (end) {
        // The end packet twice more, on the next sequence numbers: later audio follows them.
        for (int32_t copy = 1; copy < kTelephoneEventEndCopies; ++copy) {
            ++FRtpSeqNo;
            WriteRtpHeader(packet,
                           {false, kTelephoneEventPayloadType, uint16_t(FRtpSeqNo - 1), FEventTimeStamp, FSSRC});
            SendRtp(packet, size);
        }
        FDtmfCounter = 0;
        std::lock_guard lock(FDtmfLock);
        FDtmfCode.erase(0, 1);
    }
    return true;
}

void TCall::ProcessOutgoingFrame(int16_t* Buffer)
{
    {
        std::lock_guard lock(FConfLock);
        if (FConference)
            FConference->MixOutgoing(Self(), Buffer);
    }
    std::lock_guard lock(FRecLock);
    if (FRecorder)
        FRecorder->AddOutgoing(Buffer);
}

void TCall::ProcessIncomingFrame(int16_t* Buffer)
{
    {
        std::lock_guard lock(FConfLock);
        if (FConference)
            FConference->MixIncoming(Self(), Buffer);
    }
    std::lock_guard lock(FRecLock);
    if (FRecorder)
        FRecorder->AddIncoming(Buffer);
}

// --- Receive path ----------------------------------------------------------------------

bool TCall::AcceptSource(const std::string& IP, int32_t Port, uint32_t SSRC)
{
    const std::string negotiatedIP = GetRemoteRtpAddress();
    const int32_t negotiatedPort = FRemoteRtpPort;
    std::lock_guard lock(FRtpStateLock);
    const std::string& peerIP = FLatched ? FLatchedIP : negotiatedIP;
    const int32_t peerPort = FLatched ? FLatchedPort : negotiatedPort;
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
    if (FCandidatePackets < kLatchPackets)
        return false;
    FLatched = true;
    FLatchedIP = IP;
    FLatchedPort = Port;
    FCandidatePackets = 0;
    return true;
}

void TCall::ReceiveRtp(const std::string& IP, int32_t Port, const uint8_t* Buffer, int32_t Size)
{
    // The call stays alive while a packet is handled; one that is going away takes none.
    const auto self = weak_from_this().lock();
    if (!self || Size <= 0)
        return;
    TRtpPacketView packet;
    if (!ReadRtpPacket(Buffer, std::min(Size, kRtpMaxPacketBytes), packet) ||
        !AcceptSource(IP, Port, packet.Header.SSRC)) {
        std::lock_guard lock(FRtpStateLock);
        ++FStatistics.PacketsIgnored;
        return;
    }
    const uint32_t arrival = ArrivalUnits();
    if (packet.Header.PayloadType == kTelephoneEventPayloadType) {
        const char digit = FEventReceiver.Receive(packet.Header.TimeStamp, packet.Payload, packet.PayloadSize);
        FPrev101 = FEventReceiver.InProgress();
        if (digit != '\0')
            MediaDigit(digit, TDtmfWay::Event);
    } else {
        ProcessRtpAudio(packet);
    }
    // Counted once handled, so that a reader of the figures sees its effects.
    std::lock_guard lock(FRtpStateLock);
    FReceiveStats.Update(packet.Header.SSRC, packet.Header.SeqNo, packet.Header.TimeStamp, arrival);
}

void TCall::ProcessRtpAudio(const TRtpPacketView& Packet)
{
    const uint8_t payloadType = Packet.Header.PayloadType;
    IAudioCodecPtr codec = GetAudioCodec();
    if (!codec)
        return;
    if (FollowsPeer(payloadType) && payloadType != codec->GetPayloadType()) {
        IAudioCodecPtr other;
        if (CreateCodec(payloadType, other)) {
            SetAudioCodec(other);
            codec = other;
        }
    }
    if (payloadType != codec->GetPayloadType())
        return;

    alignas(int16_t) uint8_t pcmBytes[kPcmBufferBytes] = {};
    int16_t* pcm = reinterpret_cast<int16_t*>(pcmBytes);
    const int32_t length =
        std::clamp(codec->Decode(Packet.Payload, pcm, Packet.PayloadSize), 0, TJitterBuffer::kSlotBytes);
    FInBuffer.PutBuffer(pcm, length, Packet.Header.SeqNo);
    for (const char digit : FToneReceiver.Receive(pcm, size_t(length / 2)))
        MediaDigit(digit, TDtmfWay::Tone);
    if (length >= kCodecFrameBytes)
        TestSilence(pcm);

    const ISipSpeakerPtr speaker = GetSpeaker();
    if (!speaker)
        return;
    int32_t size = 0;
    while (speaker->BuffersAvailable() && FInBuffer.GetBuffer(pcmBytes, size)) {
        if (!GetEnableAudioOut())
            std::memset(pcmBytes, 0, sizeof pcmBytes);
        ProcessIncomingFrame(pcm);
        speaker->Play(pcmBytes, size);
    }
}

void TCall::MediaDigit(char Digit, TDtmfWay Way)
{
    const uint32_t now = FTicks();
    if (FDtmfDuplicates.IsNew(Digit, Way, now)) {
        FDTMFMSec = now;
        HandleDtmf(std::string(1, Digit));
    }
}

void TCall::TestSilence(const int16_t* Frame)
{
    double sum = 0;
    for (int32_t i = 0; i < kCodecFrameSamples; ++i)
        sum += double(Frame[i]) * Frame[i];
    const bool silent = std::sqrt(sum / kCodecFrameSamples) < double(FSilenceThreshold.load());
    const uint32_t now = FTicks();
    if (silent && now - FSilenceSec.load() >= FSilenceTimeout.load()) {
        if (FState == csActive)
            SilenceDetected();
        FSilenceSec = now;
    } else if (!silent) {
        FSilenceSec = now;
    }
}

// --- RTCP ------------------------------------------------------------------------------

void TCall::SendRtcpReport()
{
    uint8_t packet[kRtcpMaxPacketBytes];
    int32_t size = 0;
    {
        std::lock_guard lock(FRtpStateLock);
        const uint64_t now = NtpNow();
        TRtcpSenderInfo sender;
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
            if (FLastSR != 0) {
                block.LastSR = FLastSR;
                block.DelaySinceLastSR = NtpMiddle(now) - NtpMiddle(FLastSRArrival);
            }
        }
        size = WriteRtcpReport(packet, FSSRC, sent ? &sender : nullptr, haveBlock ? &block : nullptr,
                               "quorel-" + std::to_string(FSSRC));
        ++FStatistics.ReportsSent;
    }
    std::string ip;
    int32_t port = 0;
    PeerAddress(ip, port);
    std::lock_guard lock(FSocketLock);
    if (FRtcpSocket && port > 0) {
        try {
            FRtcpSocket->Send(ip, port + 1, packet, size);
        } catch (const Error&) {
        }
    }
}

void TCall::ReceiveRtcp(const std::string& IP, int32_t /*Port*/, const uint8_t* Buffer, int32_t Size)
{
    const auto self = weak_from_this().lock();
    if (!self)
        return;
    std::string peerIP;
    int32_t peerPort = 0;
    PeerAddress(peerIP, peerPort);
    TRtcpReceived report;
    if (IP != peerIP || !ReadRtcpCompound(Buffer, Size, FSSRC, report))
        return;
    const uint64_t now = NtpNow();
    std::lock_guard lock(FRtpStateLock);
    ++FStatistics.ReportsReceived;
    if (report.HasSenderInfo) {
        FLastSR = NtpMiddle(report.Sender.Ntp);
        FLastSRArrival = now;
    }
    if (report.HasBlockForUs) {
        FStatistics.PeerPacketsLost = report.Block.CumulativeLost;
        FStatistics.PeerJitterMs = report.Block.Jitter * 1000.0 / kClockRate;
        if (report.Block.LastSR != 0) {
            const uint32_t rtt = NtpMiddle(now) - report.Block.LastSR - report.Block.DelaySinceLastSR;
            if (rtt < 0x80000000u)  // a peer clock that runs ahead gives nothing usable
                FStatistics.RoundTripMs = rtt * 1000.0 / 65536.0;
        }
    }
}

TRtpStatistics TCall::GetRtpStatistics()
{
    std::lock_guard lock(FRtpStateLock);
    TRtpStatistics figures = FStatistics;
    figures.PacketsReceived = FReceiveStats.Received();
    figures.PacketsLost = FReceiveStats.Lost();
    figures.JitterMs = FReceiveStats.Jitter() * 1000.0 / kClockRate;
    return figures;
}

}  // namespace quorel
