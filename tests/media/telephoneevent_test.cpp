// Telephone events: the payload bytes, the digit table, and the receiver's one digit per
// event whatever repeats, losses and sender habits the packets show.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/telephoneevent.h"

namespace quorel {
namespace {

TEST(TelephoneEvent, PayloadBytes)
{
    uint8_t payload[4] = {};
    // Code 5; byte 0x0A is the end bit clear with volume 10; duration 160 is 0x00A0.
    WriteTelephoneEvent(payload, {5, false, 10, 160});
    EXPECT_EQ(std::vector<uint8_t>(payload, payload + 4), (std::vector<uint8_t>{0x05, 0x0A, 0x00, 0xA0}));
    // The end bit 0x80 joins volume 10 as 0x8A, and 1440 is 0x05A0.
    WriteTelephoneEvent(payload, {11, true, 10, 1440});
    EXPECT_EQ(std::vector<uint8_t>(payload, payload + 4), (std::vector<uint8_t>{0x0B, 0x8A, 0x05, 0xA0}));

    TTelephoneEvent event;
    // A 3-byte payload is refused; the same bytes read at 4 give back what was written.
    EXPECT_FALSE(ReadTelephoneEvent(payload, 3, event));
    ASSERT_TRUE(ReadTelephoneEvent(payload, 4, event));
    EXPECT_EQ(event.Code, 11);
    EXPECT_TRUE(event.End);
    EXPECT_EQ(event.Volume, 10);
    EXPECT_EQ(event.Duration, 1440);
}

TEST(TelephoneEvent, DigitTable)
{
    const std::string sent = "0123456789*#";
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(TelephoneEventCode(sent[i]), int32_t(i)) << sent[i];
        EXPECT_EQ(TelephoneEventDigit(int32_t(i)), sent[i]);
    }
    // Length 8 keeps the embedded NUL. A to D have no code here, yet codes 12 and 15 read back as
    // A and D.
    for (char c : std::string("ABCDa \0x", 8))
        EXPECT_EQ(TelephoneEventCode(c), -1) << int(c);
    EXPECT_EQ(TelephoneEventDigit(12), 'A');
    EXPECT_EQ(TelephoneEventDigit(15), 'D');
    EXPECT_EQ(TelephoneEventDigit(16), '\0');
    EXPECT_EQ(TelephoneEventDigit(-1), '\0');
}

// One received packet: timestamp, code, end bit.
struct TPacket {
    uint32_t TimeStamp;
    uint8_t Code;
    bool End;
};

// Feeds each packet to one receiver and keeps every non-'\0' digit it returns; duration grows by
// 160 per packet even across events, so cases vary only timestamp, code and end bit.
std::string Receive(const std::vector<TPacket>& Packets)
{
    TTelephoneEventReceiver receiver;
    std::string digits;
    uint16_t duration = 0;
    for (const auto& p : Packets) {
        uint8_t payload[4];
        duration = uint16_t(duration + 160);
        WriteTelephoneEvent(payload, {p.Code, p.End, 10, duration});
        if (const char digit = receiver.Receive(p.TimeStamp, payload, 4))
            digits += digit;
    }
    return digits;
}

TEST(TelephoneEvent, ReceiverReportsEachEventOnce)
{
    // A digit comes with an event's first packet (see the last test), so lost end packets cost
    // nothing; rising timestamps under one key stay one event, while a jump from 800 to 4000 or a
    // new key starts another.
    const struct {
        const char* Name;
        std::vector<TPacket> Packets;
        std::string Digits;
    } cases[] = {
        {"event with three end packets",
         {{800, 3, false}, {800, 3, false}, {800, 3, true}, {800, 3, true}, {800, 3, true}},
         "3"},
        {"two events back to back",
         {{800, 3, false}, {800, 3, true}, {800, 3, true}, {2400, 3, false}, {2400, 3, true}},
         "33"},
        {"end packets alone still carry the digit", {{800, 7, true}, {800, 7, true}, {800, 7, true}}, "7"},
        {"all end packets lost, same key again", {{800, 5, false}, {800, 5, false}, {4000, 5, false}}, "55"},
        {"all end packets lost, another key", {{800, 5, false}, {960, 6, false}}, "56"},
        {"timestamp raised with every packet",
         {{0, 9, false},
          {160, 9, false},
          {320, 9, false},
          {480, 9, true},
          {480, 9, true},
          {480, 9, true},
          {640, 9, false}},
         "99"},
        {"A to D are reported", {{100, 12, false}, {900, 15, true}}, "AD"},
        {"codes above 15 are ignored", {{100, 16, false}, {100, 255, true}}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Receive(c.Packets), c.Digits) << c.Name;
}

TEST(TelephoneEvent, ReceiverIgnoresShortPayloads)
{
    TTelephoneEventReceiver receiver;
    // Code 1, end bit clear, volume 0, duration 160.
    const uint8_t payload[4] = {1, 0, 0, 160};
    // Sizes under 4, and a null payload below, return '\0'; the valid call after still reports
    // '1', so the refused calls left no state that would hide the event.
    for (int32_t size : {-1, 0, 1, 3})
        EXPECT_EQ(receiver.Receive(0, payload, size), '\0') << size;
    EXPECT_EQ(receiver.Receive(0, nullptr, 4), '\0');
    EXPECT_EQ(receiver.Receive(0, payload, 4), '1');
    EXPECT_TRUE(receiver.InProgress());
}

}  // namespace
}  // namespace quorel
