// Telling a key press that arrives both as an RFC 2833 telephone event and as in-band
// tones from two key presses.
//
// A peer may send a digit both ways at once; it is then one key press and must be
// reported once. A digit is taken for the echo of one that came the other way when that
// one carried the same key and was reported less than 250 ms before. Each report pairs
// with at most one from the other way, and digits that come the same way are always new
// key presses, so a key dialled again soon, or keys dialled at ten a second, are never
// swallowed, whichever way comes first and however far one way lags behind the other
// within the window.
//
// Used by one thread (the call's RTP receive thread, which handles both ways); no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

namespace quorel {

enum class TDtmfWay : uint8_t { Event, Tone };

class TDtmfDuplicates {
public:
    static constexpr uint32_t kWindowMs = 250;

    // Whether Digit, received Way at millisecond tick Tick, is a new key press to report;
    // false when it is the same key press that the other way reported already. Ticks
    // may wrap around.
    bool IsNew(char Digit, TDtmfWay Way, uint32_t Tick);

private:
    // Reports not yet paired with one from the other way, oldest first; entries older
    // than the window go, and a flood keeps only the newest kMaxPending.
    static constexpr size_t kMaxPending = 16;
    struct TReport {
        char Digit;
        TDtmfWay Way;
        uint32_t Tick;
    };
    std::deque<TReport> FPending;
};

}  // namespace quorel
