// RTCP: the compound report byte for byte, reading reports back (and refusing broken
// ones), and the receive statistics of RFC 3550's appendix on sequences with loss,
// reordering, wrap-around and jitter.
#include <gtest/gtest.h>

#include <vector>

#include "media/byteorder.h"
#include "media/rtcp.h"

namespace quorel {
namespace {

TEST(Rtcp, SenderReportBytes)
{
    TRtcpSenderInfo sender{0x0102030405060708ull, 0x11223344, 7, 1120};
    TRtcpReportBlock block{0xCAFEBABE, 64, -2, 0x00010005, 40, 0x0A0B0C0D, 0x00020000};
    std::vector<uint8_t> out(kRtcpMaxPacketBytes);
    const int32_t size = WriteRtcpReport(out.data(), 0xA1B2C3D4, &sender, &block, "ab");
    out.resize(size_t(size));
    const std::vector<uint8_t> expected = {
        0x81, 200,  0x00, 0x0C, 0xA1, 0xB2, 0xC3, 0xD4,  // SR, 1 block, 13 words
        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // NTP
        0x11, 0x22, 0x33, 0x44, 0x00, 0x00, 0x00, 0x07,  // RTP time, packets
        0x00, 0x00, 0x04, 0x60,                          // octets
        0xCA, 0xFE, 0xBA, 0xBE, 64,   0xFF, 0xFF, 0xFE,  // block: SSRC, fraction, lost −2
        0x00, 0x01, 0x00, 0x05, 0x00, 0x00, 0x00, 40,    // highest seq, jitter
        0x0A, 0x0B, 0x0C, 0x0D, 0x00, 0x02, 0x00, 0x00,  // LSR, DLSR
        0x81, 202,  0x00, 0x03, 0xA1, 0xB2, 0xC3, 0xD4,  // SDES, 1 chunk, 4 words
        1,    2,    'a',  'b',  0,    0,    0,    0};    // CNAME "ab", end, pad
    EXPECT_EQ(out, expected);

    // Without data sent and without a source heard: a bare RR and the SDES.
    std::vector<uint8_t> rr(kRtcpMaxPacketBytes);
    rr.resize(size_t(WriteRtcpReport(rr.data(), 1, nullptr, nullptr, "abcdef")));
    EXPECT_EQ(rr, (std::vector<uint8_t>{0x80, 201, 0, 1, 0,   0,   0,   1,   0x81, 202, 0, 4, 0, 0,
                                        0,    1,   1, 6, 'a', 'b', 'c', 'd', 'e',  'f', 0, 0, 0, 0}));
}

TEST(Rtcp, ReadsWhatAPeerSends)
{
    TRtcpSenderInfo sender{0x0102030405060708ull, 1, 2, 3};
    TRtcpReportBlock aboutUs{77, 0, 5, 100, 16, 0x12345678, 655};
    uint8_t packet[kRtcpMaxPacketBytes];
    const int32_t size = WriteRtcpReport(packet, 9, &sender, &aboutUs, "peer");
    TRtcpReceived got;
    ASSERT_TRUE(ReadRtcpCompound(packet, size, 77, got));
    EXPECT_EQ(got.SenderSSRC, 9u);
    EXPECT_TRUE(got.HasSenderInfo);
    EXPECT_EQ(got.Sender.Ntp, 0x0102030405060708ull);
    ASSERT_TRUE(got.HasBlockForUs);
    EXPECT_EQ(got.Block.CumulativeLost, 5);
    EXPECT_EQ(got.Block.LastSR, 0x12345678u);
    EXPECT_EQ(got.Block.DelaySinceLastSR, 655u);
    ASSERT_TRUE(ReadRtcpCompound(packet, size, 78, got));
    EXPECT_FALSE(got.HasBlockForUs) << "a block about another source";

    const struct {
        const char* Name;
        int32_t Size;
        uint8_t Byte0;
        uint8_t Byte1;
    } broken[] = {
        {"cut short", size - 1, packet[0], packet[1]},
        {"empty", 0, packet[0], packet[1]},
        {"version 1", size, 0x41, packet[1]},
        {"starts with SDES", size, packet[0], 202},
        {"more blocks than room", size, 0x85, packet[1]},
    };
    for (const auto& b : broken) {
        uint8_t copy[kRtcpMaxPacketBytes];
        std::copy(packet, packet + size, copy);
        copy[0] = b.Byte0;
        copy[1] = b.Byte1;
        EXPECT_FALSE(ReadRtcpCompound(copy, b.Size, 77, got)) << b.Name;
    }
}

TEST(Rtcp, ReceiveStatistics)
{
    const struct {
        const char* Name;
        std::vector<uint16_t> Seqs;
        uint32_t Received;
        int32_t Lost;
        uint32_t ExtendedMax;
    } cases[] = {
        {"in order", {10, 11, 12, 13}, 4, 0, 13},     {"two lost", {10, 11, 14}, 3, 2, 14},
        {"reordered", {10, 12, 11, 13}, 4, 0, 13},    {"duplicate", {10, 11, 11, 12}, 4, -1, 12},
        {"wraps", {65534, 65535, 0, 1}, 4, 0, 65537}, {"restart far away", {10, 11, 40000, 40001}, 2, 0, 40001},
    };
    for (const auto& c : cases) {
        TRtpReceiveStats stats;
        for (uint16_t seq : c.Seqs)
            stats.Update(1, seq, uint32_t(seq) * 160, uint32_t(seq) * 160);
        EXPECT_EQ(stats.Received(), c.Received) << c.Name;
        EXPECT_EQ(stats.Lost(), c.Lost) << c.Name;
        EXPECT_EQ(stats.ExtendedMax(), c.ExtendedMax) << c.Name;
    }

    TRtpReceiveStats stats;
    for (uint16_t seq = 0; seq < 4; ++seq)
        stats.Update(1, seq, seq * 160u, 0);
    stats.Update(1, 7, 7 * 160u, 0);  // three of eight lost
    EXPECT_EQ(stats.TakeFractionLost(), 3 * 256 / 8);
    EXPECT_EQ(stats.TakeFractionLost(), 0) << "nothing new since";

    // Packets arriving alternately on time and 10 units late: the estimate moves 1/16 of
    // the way toward the transit difference of 10 each time.
    TRtpReceiveStats jitter;
    for (uint32_t i = 0; i < 400; ++i)
        jitter.Update(2, uint16_t(i), i * 160, i * 160 + (i % 2 ? 10 : 0) + 1000);
    EXPECT_NEAR(double(jitter.Jitter()), 10.0, 1.0);
    jitter.Update(3, 5, 0, 0);
    EXPECT_EQ(jitter.Received(), 1u) << "another SSRC starts over";
    EXPECT_EQ(jitter.Jitter(), 0u);
}

}  // namespace
}  // namespace quorel
