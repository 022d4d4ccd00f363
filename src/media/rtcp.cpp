/*
 * Builds and parses RTCP packets and keeps the receive statistics of one incoming RTP stream.
 * Update is fed each received packet and tracks the highest sequence number with its wrap count,
 * the packets received and the interarrival jitter; Lost and TakeFractionLost turn these into
 * report-block values. TakeFractionLost moves its own baseline, so it should be called once per
 * report sent. WriteRtcpReport writes an SR or RR with at most one report block, followed by an
 * SDES CNAME, as one compound packet. ReadRtcpCompound walks a received compound and picks out the
 * sender info, the block about our SSRC and any BYE.
 */
#include "media/rtcp.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "media/byteorder.h"

namespace quorel {
namespace {

constexpr uint8_t kPtSenderReport = 200;
constexpr uint8_t kPtReceiverReport = 201;
constexpr uint8_t kPtSourceDescription = 202;
constexpr uint8_t kPtBye = 203;
constexpr uint8_t kSdesCName = 1;
constexpr uint32_t kSeqMod = 1u << 16;
constexpr uint32_t kMaxDropout = 3000;
constexpr uint32_t kMaxMisorder = 100;
constexpr int32_t kReportBlockBytes = 24;
constexpr int32_t kSenderInfoBytes = 20;

// Writes version 2 (0x80) with Count in the low five bits. The length field is the size in 32-bit
// words minus one, so Bytes must be a multiple of 4; for example, 32 bytes gives 7.
void PutHeader(uint8_t* p, uint8_t Count, uint8_t PacketType, int32_t Bytes)
{
    p[0] = uint8_t(0x80 | Count);
    p[1] = PacketType;
    PutBe16(p + 2, uint32_t(Bytes / 4 - 1));
}

// Cumulative loss is a signed 24-bit field: the value is clamped first, then the low 24 bits of
// its two's complement are written, so -1 becomes FF FF FF.
void PutBlock(uint8_t* p, const TRtcpReportBlock& B)
{
    PutBe32(p, B.SSRC);
    p[4] = B.FractionLost;
    const int32_t lost = std::clamp(B.CumulativeLost, -0x800000, 0x7FFFFF);
    p[5] = uint8_t(uint32_t(lost) >> 16);
    PutBe16(p + 6, uint32_t(lost));
    PutBe32(p + 8, B.ExtendedMax);
    PutBe32(p + 12, B.Jitter);
    PutBe32(p + 16, B.LastSR);
    PutBe32(p + 20, B.DelaySinceLastSR);
}

// Sign-extends the 24-bit loss: 0xFFFFFF has bit 23 set, and subtracting 0x1000000 gives -1.
TRtcpReportBlock GetBlock(const uint8_t* p)
{
    TRtcpReportBlock b;
    b.SSRC = GetBe32(p);
    b.FractionLost = p[4];
    int32_t lost = int32_t((uint32_t(p[5]) << 16) | GetBe16(p + 6));
    if (lost & 0x800000)
        lost -= 0x1000000;
    b.CumulativeLost = lost;
    b.ExtendedMax = GetBe32(p + 8);
    b.Jitter = GetBe32(p + 12);
    b.LastSR = GetBe32(p + 16);
    b.DelaySinceLastSR = GetBe32(p + 20);
    return b;
}

}  // namespace

void TRtpReceiveStats::Update(uint32_t SSRC, uint16_t SeqNo, uint32_t TimeStamp, uint32_t Arrival)
{
    // A first packet or a new SSRC resets every counter and starts from this packet. The jitter is
    // not updated for that packet.
    if (!FHaveSource || SSRC != FSSRC) {
        *this = {};
        FHaveSource = true;
        FSSRC = SSRC;
        FBaseSeq = FMaxSeq = SeqNo;
        FReceived = 1;
        FTransit = int32_t(Arrival - TimeStamp);
        return;
    }
    // delta is the forward distance modulo 65536. For example, with FMaxSeq 65530 and SeqNo 4,
    // delta is 10, which is under kMaxDropout, and because SeqNo < FMaxSeq a wrap is counted.
    const uint32_t delta = uint16_t(SeqNo - FMaxSeq);
    if (delta < kMaxDropout) {
        if (SeqNo < FMaxSeq)
            FCycles += kSeqMod;
        FMaxSeq = SeqNo;
    } else if (delta <= kSeqMod - kMaxMisorder) {
        // A large jump: the peer restarted its sequence; start counting from here.
        FBaseSeq = FMaxSeq = SeqNo;
        FCycles = 0;
        FReceived = FExpectedPrior = FReceivedPrior = 0;
    }  // else a late or repeated packet: counted as received, as the RFC does
    ++FReceived;

    // Transit differences in timestamp units; 32-bit wrap of either clock is harmless.
    const int32_t transit = int32_t(Arrival - TimeStamp);
    int64_t d = int64_t(transit) - FTransit;
    FTransit = transit;
    if (d < 0)
        d = -d;
    // FJitter is kept scaled by 16: adding |d| minus FJitter/16 (rounded) moves the unscaled
    // jitter 1/16 of the way toward the latest transit difference.
    FJitter += d - ((FJitter + 8) >> 4);
}

int32_t TRtpReceiveStats::Lost() const
{
    if (!FHaveSource)
        return 0;
    // Expected counts from the base to the extended maximum, inclusive. Duplicates can push
    // received above expected, and the negative loss is clamped to the 24-bit range.
    const int64_t expected = int64_t(ExtendedMax()) - FBaseSeq + 1;
    return int32_t(std::clamp<int64_t>(expected - FReceived, -0x800000, 0x7FFFFF));
}

uint8_t TRtpReceiveStats::TakeFractionLost()
{
    if (!FHaveSource)
        return 0;
    // The expected and received counts since the previous call become the new baseline. Loss is
    // reported in 1/256ths: 5 lost of 50 gives 1280/50 = 25, and no loss or a surplus gives 0.
    const uint32_t expected = ExtendedMax() - FBaseSeq + 1;
    const uint32_t expectedInterval = expected - FExpectedPrior;
    const uint32_t receivedInterval = FReceived - FReceivedPrior;
    FExpectedPrior = expected;
    FReceivedPrior = FReceived;
    const int64_t lostInterval = int64_t(expectedInterval) - receivedInterval;
    if (expectedInterval == 0 || lostInterval <= 0)
        return 0;
    return uint8_t(std::min<int64_t>(255, (lostInterval << 8) / expectedInterval));
}

// The body starts at 8, after the header and SSRC; sender info adds 20 bytes and a report block
// 24. The header is written last, once the length is known.
int32_t WriteRtcpReport(uint8_t* Out, uint32_t SSRC, const TRtcpSenderInfo* Sender, const TRtcpReportBlock* Block,
                        const std::string& CName)
{
    const uint8_t blocks = Block != nullptr ? 1 : 0;
    int32_t pos = 8;
    PutBe32(Out + 4, SSRC);
    if (Sender != nullptr) {
        PutBe32(Out + pos, uint32_t(Sender->Ntp >> 32));
        PutBe32(Out + pos + 4, uint32_t(Sender->Ntp));
        PutBe32(Out + pos + 8, Sender->RtpTimeStamp);
        PutBe32(Out + pos + 12, Sender->Packets);
        PutBe32(Out + pos + 16, Sender->Octets);
        pos += kSenderInfoBytes;
    }
    if (Block != nullptr) {
        PutBlock(Out + pos, *Block);
        pos += kReportBlockBytes;
    }
    PutHeader(Out, blocks, Sender != nullptr ? kPtSenderReport : kPtReceiverReport, pos);

    // SDES: one chunk with the CNAME item, ended by a null item and padded to 32 bits.
    const size_t nameBytes = std::min<size_t>(CName.size(), kRtcpMaxPacketBytes - pos - 16);
    uint8_t* sdes = Out + pos;
    PutBe32(sdes + 4, SSRC);
    sdes[8] = kSdesCName;
    sdes[9] = uint8_t(nameBytes);
    std::copy_n(CName.data(), nameBytes, sdes + 10);  // padded with nulls below
    int32_t length = 10 + int32_t(nameBytes);
    // A 5-byte name gives length 15, padded to 16. A 6-byte name gives length 16, padded to 20, so
    // a null byte still ends the item list.
    const int32_t padded = (length + 1 + 3) / 4 * 4;  // at least one null byte
    std::memset(sdes + length, 0, size_t(padded - length));
    PutHeader(sdes, 1, kPtSourceDescription, padded);
    return pos + padded;
}

bool ReadRtcpCompound(const uint8_t* Data, int32_t Size, uint32_t OurSSRC, TRtcpReceived& Out)
{
    Out = {};
    int32_t pos = 0;
    bool first = true;
    // A version other than 2, a packet running past Size, a first packet that is not SR or RR, or
    // report blocks overflowing their packet rejects the whole compound. Other packet types are
    // skipped.
    while (pos + 4 <= Size) {
        const uint8_t* p = Data + pos;
        if ((p[0] & 0xC0) != 0x80)
            return false;
        const int32_t bytes = int32_t(GetBe16(p + 2) + 1) * 4;
        if (pos + bytes > Size)
            return false;
        const uint8_t count = p[0] & 0x1F;
        const uint8_t type = p[1];
        if (first && type != kPtSenderReport && type != kPtReceiverReport)
            return false;
        first = false;
        if (type == kPtSenderReport || type == kPtReceiverReport) {
            int32_t body = 8;
            if (bytes < body)
                return false;
            Out.SenderSSRC = GetBe32(p + 4);
            if (type == kPtSenderReport) {
                if (bytes < body + kSenderInfoBytes)
                    return false;
                Out.HasSenderInfo = true;
                Out.Sender.Ntp = (uint64_t(GetBe32(p + 8)) << 32) | GetBe32(p + 12);
                Out.Sender.RtpTimeStamp = GetBe32(p + 16);
                Out.Sender.Packets = GetBe32(p + 20);
                Out.Sender.Octets = GetBe32(p + 24);
                body += kSenderInfoBytes;
            }
            if (body + count * kReportBlockBytes > bytes)
                return false;
            for (uint8_t i = 0; i < count; ++i) {
                const TRtcpReportBlock block = GetBlock(p + body + size_t(i) * kReportBlockBytes);
                // Only the block about our SSRC is kept; if there are several, the last one wins.
                if (block.SSRC == OurSSRC) {
                    Out.HasBlockForUs = true;
                    Out.Block = block;
                }
            }
        } else if (type == kPtBye) {
            Out.Bye = true;
        }
        pos += bytes;
    }
    // Empty input, or 1 to 3 trailing bytes too short for a header, gives false.
    return !first && pos == Size;
}

uint64_t NtpNow()
{
    using namespace std::chrono;
    // Seconds from the NTP epoch (1900) to the Unix epoch (1970).
    constexpr uint64_t kUnixToNtpSeconds = 2208988800u;
    const auto since = system_clock::now().time_since_epoch();
    const uint64_t seconds = uint64_t(duration_cast<std::chrono::seconds>(since).count());
    const uint64_t micros = uint64_t(duration_cast<microseconds>(since).count()) % 1000000u;
    // The seconds go in the upper 32 bits and the fraction of a second in the lower 32; for
    // example, 500000 µs gives 2^31.
    return ((seconds + kUnixToNtpSeconds) << 32) | ((micros << 32) / 1000000u);
}

}  // namespace quorel
