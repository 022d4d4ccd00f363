// RTP packets (RFC 3550): the 12-byte fixed header we write, and the reading of any
// received packet, with its CSRC list, header extension and padding taken off so that
// only the payload is left.
#pragma once

#include <cstdint>

namespace quorel {

inline constexpr int32_t kRtpHeaderBytes = 12;
inline constexpr int32_t kRtpMaxPayloadBytes = 1024;
// The largest datagram the receive path looks at; longer ones are cut to this.
inline constexpr int32_t kRtpMaxPacketBytes = kRtpHeaderBytes + kRtpMaxPayloadBytes;

struct TRtpHeader {
    bool Marker = false;
    uint8_t PayloadType = 0;  // 7 bits
    uint16_t SeqNo = 0;
    uint32_t TimeStamp = 0;
    uint32_t SSRC = 0;
};

// Writes the fixed header (version 2, no padding, no extension, no CSRC) into the first
// kRtpHeaderBytes bytes of Packet, all fields in network byte order.
void WriteRtpHeader(uint8_t* Packet, const TRtpHeader& Header);

// A received packet read in place: Payload points into the caller's buffer.
struct TRtpPacketView {
    TRtpHeader Header;
    uint8_t CsrcCount = 0;
    const uint8_t* Payload = nullptr;
    int32_t PayloadSize = 0;
};

// Reads Size bytes of Data as an RTP packet. False, leaving View unspecified, when the
// packet is not version 2 or its CSRC list, extension or padding run past its end (or
// padding claims zero bytes). An empty payload is valid.
bool ReadRtpPacket(const uint8_t* Data, int32_t Size, TRtpPacketView& View);

}  // namespace quorel
