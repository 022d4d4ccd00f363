// Date-times as the stack keeps them: days since 1899-12-30 in local time, the fraction
// being the time of day. Only differences of seconds are ever taken from them.
#pragma once

#include <functional>

#include "sip/sipints.h"

namespace quorel {

inline constexpr double kSecondsPerDay = 86400.0;

// The local clock now.
TDateTime NowDateTime();

// Seconds as a date-time difference.
constexpr TDateTime SecondsToDateTime(double Seconds)
{
    return Seconds / kSecondsPerDay;
}

// Where the engine reads "now"; tests replace it to move time without waiting.
using TClock = std::function<TDateTime()>;

}  // namespace quorel
