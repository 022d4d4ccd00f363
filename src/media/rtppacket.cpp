/*
 * Writes the fixed 12-byte RTP header and reads a received RTP packet in place. The reader steps
 * past the CSRC list and the header extension, and takes the trailing padding off, so that the
 * view names only the payload bytes.
 */
#include "media/rtppacket.h"

#include "media/byteorder.h"

namespace quorel {
namespace {

constexpr uint8_t kVersion2 = 0x80;
constexpr uint8_t kVersionMask = 0xC0;
constexpr uint8_t kPaddingBit = 0x20;
constexpr uint8_t kExtensionBit = 0x10;
constexpr uint8_t kCsrcCountMask = 0x0F;
constexpr uint8_t kMarkerBit = 0x80;

}  // namespace

void WriteRtpHeader(uint8_t* Packet, const TRtpHeader& Header)
{
    Packet[0] = kVersion2;
    Packet[1] = uint8_t((Header.Marker ? kMarkerBit : 0) | (Header.PayloadType & 0x7F));
    PutBe16(Packet + 2, Header.SeqNo);
    PutBe32(Packet + 4, Header.TimeStamp);
    PutBe32(Packet + 8, Header.SSRC);
}

bool ReadRtpPacket(const uint8_t* Data, int32_t Size, TRtpPacketView& View)
{
    if (Data == nullptr || Size < kRtpHeaderBytes || (Data[0] & kVersionMask) != kVersion2)
        return false;
    View.Header.Marker = (Data[1] & kMarkerBit) != 0;
    View.Header.PayloadType = Data[1] & 0x7F;
    View.Header.SeqNo = GetBe16(Data + 2);
    View.Header.TimeStamp = GetBe32(Data + 4);
    View.Header.SSRC = GetBe32(Data + 8);
    View.CsrcCount = Data[0] & kCsrcCountMask;

    // Each CSRC entry takes 4 bytes, and the count has 4 bits, so there are at most 15 entries and
    // the payload starts no later than byte 72.
    int32_t start = kRtpHeaderBytes + 4 * View.CsrcCount;
    if (start > Size)
        return false;
    if (Data[0] & kExtensionBit) {
        // Profile-defined 16 bits, then the extension's length in 32-bit words.
        if (start + 4 > Size)
            return false;
        start += 4 + 4 * GetBe16(Data + start + 2);
        if (start > Size)
            return false;
    }
    int32_t end = Size;
    if (Data[0] & kPaddingBit) {
        // The last byte counts the padding, itself included: a 100-byte packet ending in 4, whose
        // payload starts at 12, gives PayloadSize 84.
        const int32_t padding = Data[Size - 1];
        if (padding == 0 || end - padding < start)
            return false;
        end -= padding;
    }
    View.Payload = Data + start;
    View.PayloadSize = end - start;
    return true;
}

}  // namespace quorel
