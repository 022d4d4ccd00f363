/*
 * Classifies user-input digits and maps INFO signal numbers to digit text.
 */
#include "sip/dtmfdigits.h"

#include "base/text.h"

namespace quorel {

bool IsUserInputDigit(char Digit)
{
    return (Digit >= '0' && Digit <= '9') || Digit == '*' || Digit == '#';
}

std::string MapInfoSignal(const std::string& Signal)
{
    static constexpr const char* kNames[] = {"*", "#", "A", "B", "C", "D"};
    const int32_t value = NumberOr(Signal, -1);
    // Signal "12" gives kNames[2], "A"; "5" is outside 10 to 15 and is returned unchanged.
    return value >= 10 && value <= 15 ? kNames[value - 10] : Signal;
}

}  // namespace quorel
