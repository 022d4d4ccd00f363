// RTCP (RFC 3550): the receive statistics of one RTP source, the compound report we send
// (a sender or receiver report with at most one report block, then SDES with our CNAME),
// and the reading of the reports a peer sends, from which loss, jitter and round-trip
// time are known on both sides.
#pragma once

#include <cstdint>
#include <string>

namespace quorel {

// What a call knows about its RTP streams; the receive figures are ours, the round trip
// and the peer's figures come from the peer's reports.
struct TRtpStatistics {
    uint32_t PacketsSent = 0;
    uint32_t OctetsSent = 0;
    uint32_t PacketsReceived = 0;
    uint32_t PacketsIgnored = 0;  // malformed, or from an address that is not the peer's
    int32_t PacketsLost = 0;      // expected minus received; negative for duplicates
    double JitterMs = 0;          // interarrival jitter of what we receive
    double RoundTripMs = -1;      // −1 until a peer's report answers one of ours
    uint32_t ReportsSent = 0;
    uint32_t ReportsReceived = 0;
    int32_t PeerPacketsLost = 0;  // of our stream, as the peer reports it
    double PeerJitterMs = 0;
};

// Receive statistics of one source, as RFC 3550 appendix A.1, A.3 and A.8 keep them.
class TRtpReceiveStats {
public:
    // Counts one packet. Arrival is the receive time in timestamp units (1/8000 s).
    // A packet of another SSRC starts the statistics over.
    void Update(uint32_t SSRC, uint16_t SeqNo, uint32_t TimeStamp, uint32_t Arrival);

    bool HaveSource() const { return FHaveSource; }
    uint32_t SSRC() const { return FSSRC; }
    uint32_t Received() const { return FReceived; }
    uint32_t ExtendedMax() const { return FCycles + FMaxSeq; }
    int32_t Lost() const;
    // Jitter in timestamp units.
    uint32_t Jitter() const { return uint32_t(FJitter / 16); }
    // Fraction lost since the previous call, in 1/256 (RFC 3550 A.3).
    uint8_t TakeFractionLost();

private:
    bool FHaveSource = false;
    uint32_t FSSRC = 0;
    uint32_t FBaseSeq = 0;
    uint32_t FMaxSeq = 0;
    uint32_t FCycles = 0;
    uint32_t FReceived = 0;
    uint32_t FExpectedPrior = 0;
    uint32_t FReceivedPrior = 0;
    int32_t FTransit = 0;  // arrival minus timestamp of the last packet
    int64_t FJitter = 0;   // scaled by 16
};

struct TRtcpSenderInfo {
    uint64_t Ntp = 0;  // 32.32 fixed point seconds since 1900
    uint32_t RtpTimeStamp = 0;
    uint32_t Packets = 0;
    uint32_t Octets = 0;
};

struct TRtcpReportBlock {
    uint32_t SSRC = 0;
    uint8_t FractionLost = 0;
    int32_t CumulativeLost = 0;  // 24 bits signed on the wire
    uint32_t ExtendedMax = 0;
    uint32_t Jitter = 0;
    uint32_t LastSR = 0;            // middle 32 bits of the last SR's NTP time
    uint32_t DelaySinceLastSR = 0;  // 1/65536 s
};

inline constexpr int32_t kRtcpMaxPacketBytes = 256;

// Writes a compound packet into Out (room for kRtcpMaxPacketBytes): an SR when Sender is
// given, else an RR; Block when given; then SDES with CName (cut to 255 bytes). Returns
// the number of bytes written.
int32_t WriteRtcpReport(uint8_t* Out, uint32_t SSRC, const TRtcpSenderInfo* Sender, const TRtcpReportBlock* Block,
                        const std::string& CName);

// What a received compound packet says.
struct TRtcpReceived {
    uint32_t SenderSSRC = 0;
    bool HasSenderInfo = false;
    TRtcpSenderInfo Sender;
    bool HasBlockForUs = false;  // a report block about OurSSRC
    TRtcpReportBlock Block;
    bool Bye = false;
};

// Reads a compound packet (every part must be version 2 and fit the datagram; the first
// must be an SR or RR). False for anything else.
bool ReadRtcpCompound(const uint8_t* Data, int32_t Size, uint32_t OurSSRC, TRtcpReceived& Out);

// The NTP time now (32.32 fixed point) and its middle 32 bits.
uint64_t NtpNow();
inline uint32_t NtpMiddle(uint64_t Ntp)
{
    return uint32_t(Ntp >> 16);
}

}  // namespace quorel
