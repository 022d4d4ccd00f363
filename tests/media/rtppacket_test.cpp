// RTP packets: the header we write byte for byte, and reading received packets with
// CSRC lists, extensions and padding, including every way they can run past the end.
#include <gtest/gtest.h>

#include <vector>

#include "media/rtppacket.h"

namespace quorel {
namespace {

TEST(RtpPacket, HeaderBytesAreNetworkOrder)
{
    std::vector<uint8_t> packet(kRtpHeaderBytes);
    // 0x80 is version 2 with no padding, extension or CSRC; 0x88 is the marker bit 0x80 plus
    // payload type 8; the three numbers follow, most significant byte first.
    WriteRtpHeader(packet.data(), {true, 8, 0xBEEF, 0x01020304, 0xA1B2C3D4});
    EXPECT_EQ(packet, (std::vector<uint8_t>{0x80, 0x88, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04, 0xA1, 0xB2, 0xC3, 0xD4}));

    WriteRtpHeader(packet.data(), {false, 0xFF, 1, 2, 3});  // a payload type above 127 keeps 7 bits
    // With the marker off, byte 1 is 0x7F: the type's top bit does not reach the marker's place.
    EXPECT_EQ(packet[1], 0x7F);
}

struct TReadCase {
    const char* Name;
    std::vector<uint8_t> Packet;
    bool Valid;
    int32_t PayloadOffset;
    int32_t PayloadSize;
};

// The rest of the header is fixed so each valid case can check sequence 0x1234, timestamp 0x140
// and SSRC 0xDEADBEEF; Rest follows as CSRCs, extension, payload or padding.
std::vector<uint8_t> Header(uint8_t Byte0, std::vector<uint8_t> Rest = {})
{
    std::vector<uint8_t> p = {Byte0, 0x00, 0x12, 0x34, 0, 0, 0x01, 0x40, 0xDE, 0xAD, 0xBE, 0xEF};
    for (uint8_t byte : Rest)
        p.push_back(byte);
    return p;
}

TEST(RtpPacket, ReadFindsThePayload)
{
    // In Byte0, 0x10 sets the extension, 0x20 sets padding and the low four bits count CSRCs.
    // Traced: 0xB1 puts one CSRC at bytes 12-15 and an empty extension header at 16-19, leaving
    // {4, 1}; the last byte pads 1, so the payload is 1 byte at offset 20.
    const std::vector<TReadCase> cases = {
        {"plain", Header(0x80, {1, 2, 3}), true, 12, 3},
        {"empty payload", Header(0x80), true, 12, 0},
        {"two CSRC", Header(0x82, {0, 0, 0, 1, 0, 0, 0, 2, 9, 9}), true, 20, 2},
        {"CSRC past end", Header(0x82, {0, 0, 0, 1}), false, 0, 0},
        {"extension of one word", Header(0x90, {0xBE, 0xDE, 0, 1, 7, 7, 7, 7, 5}), true, 20, 1},
        {"extension header cut", Header(0x90, {0xBE, 0xDE}), false, 0, 0},
        {"extension length past end", Header(0x90, {0xBE, 0xDE, 0, 2, 7, 7, 7, 7}), false, 0, 0},
        {"padding of 4", Header(0xA0, {1, 2, 0, 0, 0, 4}), true, 12, 2},
        {"padding is the whole payload", Header(0xA0, {0, 0, 3}), true, 12, 0},
        {"padding longer than packet", Header(0xA0, {1, 200}), false, 0, 0},
        {"padding of zero", Header(0xA0, {1, 0}), false, 0, 0},
        {"padding into the CSRC", Header(0xA1, {0, 0, 0, 1, 8}), false, 0, 0},
        {"CSRC, extension and padding", Header(0xB1, {0, 0, 0, 1, 0, 0, 0, 0, 4, 1}), true, 20, 1},
        {"version 0", Header(0x00, {1}), false, 0, 0},
        {"version 1", Header(0x40, {1}), false, 0, 0},
        {"short header", {0x80, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, false, 0, 0},
    };
    for (const auto& c : cases) {
        TRtpPacketView view;
        const bool valid = ReadRtpPacket(c.Packet.data(), int32_t(c.Packet.size()), view);
        EXPECT_EQ(valid, c.Valid) << c.Name;
        // Offset and size mean something only when both sides agree the packet is valid.
        if (!valid || !c.Valid)
            continue;
        // Measured from the buffer's start, so Payload must point into the packet passed in.
        EXPECT_EQ(view.Payload - c.Packet.data(), c.PayloadOffset) << c.Name;
        EXPECT_EQ(view.PayloadSize, c.PayloadSize) << c.Name;
        EXPECT_EQ(view.Header.SeqNo, 0x1234) << c.Name;
        EXPECT_EQ(view.Header.TimeStamp, 0x140u) << c.Name;
        EXPECT_EQ(view.Header.SSRC, 0xDEADBEEFu) << c.Name;
    }
}

TEST(RtpPacket, ReadsBackWhatItWrites)
{
    uint8_t packet[kRtpHeaderBytes + 2] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x55, 0x66};
    // Sequence 65535 and timestamp 0xFFFFFFFF catch truncation, and type 101 with the marker shows
    // both sharing byte 1.
    const TRtpHeader header{true, 101, 65535, 0xFFFFFFFF, 42};
    WriteRtpHeader(packet, header);
    TRtpPacketView view;
    ASSERT_TRUE(ReadRtpPacket(packet, sizeof packet, view));
    EXPECT_TRUE(view.Header.Marker);
    EXPECT_EQ(view.Header.PayloadType, 101);
    EXPECT_EQ(view.Header.SeqNo, 65535);
    EXPECT_EQ(view.Header.TimeStamp, 0xFFFFFFFFu);
    EXPECT_EQ(view.Header.SSRC, 42u);
    EXPECT_EQ(view.PayloadSize, 2);
    EXPECT_EQ(view.Payload[0], 0x55);
}

}  // namespace
}  // namespace quorel
