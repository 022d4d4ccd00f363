/*
 * Translates between digit characters and telephone-event codes, packs and unpacks the 4-byte
 * event payload, and turns a stream of event packets into one digit per event. The two payload
 * functions write and read the same layout: code, end bit with 6-bit volume, then a big-endian
 * 16-bit duration. TTelephoneEventReceiver::Receive reads each packet with ReadTelephoneEvent and
 * maps its code with TelephoneEventDigit. It keeps the code and timestamps of the last event
 * across calls.
 */
#include "media/telephoneevent.h"

#include <cstring>

namespace quorel {
namespace {

// A character's position in this string is its event code; only the first kSentCodes of them are
// accepted for sending.
constexpr char kDigits[] = "0123456789*#ABCD";
constexpr int32_t kSentCodes = 12;
constexpr uint8_t kEndBit = 0x80;
constexpr uint8_t kVolumeMask = 0x3F;
// Packets of one event from a sender that stamps each with its frame's time are 160
// apart; allow one lost packet.
constexpr uint32_t kSameEventSpan = 320;

}  // namespace

int32_t TelephoneEventCode(char Digit)
{
    // Without this check, strchr would match the string's terminator for '\0'. For example, '5'
    // gives 5, while 'A' gives 12, which is at least kSentCodes, so it returns -1.
    const char* found = Digit != '\0' ? std::strchr(kDigits, Digit) : nullptr;
    if (found == nullptr || found - kDigits >= kSentCodes)
        return -1;
    return int32_t(found - kDigits);
}

char TelephoneEventDigit(int32_t Code)
{
    // Codes 12-15 are decoded on receipt even though they are never sent.
    return Code >= 0 && Code < 16 ? kDigits[Code] : '\0';
}

void WriteTelephoneEvent(uint8_t* Payload, const TTelephoneEvent& Event)
{
    Payload[0] = Event.Code;
    // For example, code 5, End, volume 10 and duration 800 give bytes 05 8A 03 20.
    Payload[1] = uint8_t((Event.End ? kEndBit : 0) | (Event.Volume & kVolumeMask));
    Payload[2] = uint8_t(Event.Duration >> 8);
    Payload[3] = uint8_t(Event.Duration);
}

bool ReadTelephoneEvent(const uint8_t* Payload, int32_t Size, TTelephoneEvent& Event)
{
    if (Payload == nullptr || Size < kTelephoneEventBytes)
        return false;
    Event.Code = Payload[0];
    Event.End = (Payload[1] & kEndBit) != 0;
    Event.Volume = Payload[1] & kVolumeMask;
    Event.Duration = uint16_t((Payload[2] << 8) | Payload[3]);
    return true;
}

char TTelephoneEventReceiver::Receive(uint32_t TimeStamp, const uint8_t* Payload, int32_t Size)
{
    TTelephoneEvent event;
    if (!ReadTelephoneEvent(Payload, Size, event))
        return '\0';
    const char digit = TelephoneEventDigit(event.Code);
    if (digit == '\0')
        return '\0';
    // A repeat of the start or last timestamp always counts as the same event. An event that has
    // not ended also continues for up to 320 units. For example, packets at 1000, then 1160, then
    // 1480 form one event, but 1640 after 1160 starts a new one. An earlier timestamp wraps the
    // unsigned difference to a large value, so it never matches.
    const bool sameEvent = FHaveEvent && event.Code == FCode &&
                           (TimeStamp == FStartTimeStamp || TimeStamp == FTimeStamp ||
                            (!FEnded && TimeStamp - FTimeStamp <= kSameEventSpan));
    if (sameEvent) {
        FTimeStamp = TimeStamp;
        // The end flag is sticky. After it is set, only the exact start or last timestamp matches,
        // so the extra copies of an end packet are not reported again.
        FEnded = FEnded || event.End;
        return '\0';
    }
    FHaveEvent = true;
    FCode = event.Code;
    FStartTimeStamp = FTimeStamp = TimeStamp;
    FEnded = event.End;
    return digit;
}

}  // namespace quorel
