// Telephone events in RTP (RFC 2833 / RFC 4733, payload type 101): the 4-byte payload,
// the packets one digit becomes on the send side, and the receiver that turns a stream
// of event packets into one digit per event.
#pragma once

#include <cstdint>

namespace quorel {

inline constexpr uint8_t kTelephoneEventPayloadType = 101;
inline constexpr int32_t kTelephoneEventBytes = 4;
// Sent volume: −10 dBm0.
inline constexpr uint8_t kTelephoneEventVolume = 10;
// A sent digit lasts this many frames; the last one goes out three times in all.
inline constexpr int32_t kTelephoneEventFrames = 9;
inline constexpr int32_t kTelephoneEventEndCopies = 3;

// "0"-"9", "*", "#" give event codes 0-11; any other character −1 (not sent).
int32_t TelephoneEventCode(char Digit);
// Event codes 0-15 give "0123456789*#ABCD"; any other code 0.
char TelephoneEventDigit(int32_t Code);

struct TTelephoneEvent {
    uint8_t Code = 0;
    bool End = false;
    uint8_t Volume = 0;     // 6 bits
    uint16_t Duration = 0;  // timestamp units
};

void WriteTelephoneEvent(uint8_t* Payload, const TTelephoneEvent& Event);
// False for a payload shorter than kTelephoneEventBytes.
bool ReadTelephoneEvent(const uint8_t* Payload, int32_t Size, TTelephoneEvent& Event);

// One received event stream. Feed it every payload-type-101 packet in arrival order; it
// says which packet starts a new event, so that each event is reported once however many
// of its packets (repeats, end packets) arrive, and an event whose first packets were
// lost is still reported from its end packets. Packets of one event share a timestamp;
// senders that raise the timestamp with every packet of an event are recognised by the
// unended event of the same code continuing within two frames. Used by one thread.
class TTelephoneEventReceiver {
public:
    // The digit that a new event starts, or 0 for a packet of the event already
    // reported, a short payload or an unknown code.
    char Receive(uint32_t TimeStamp, const uint8_t* Payload, int32_t Size);
    // True while the last event seen has not ended.
    bool InProgress() const { return FHaveEvent && !FEnded; }

private:
    bool FHaveEvent = false;
    uint8_t FCode = 0;
    uint32_t FTimeStamp = 0;  // of the event's last packet
    uint32_t FStartTimeStamp = 0;
    bool FEnded = false;
};

}  // namespace quorel
