/*
 * Pairs each report with a pending same-key report of the other way inside the window and drops
 * the second of the pair.
 */
#include "media/dtmfduplicates.h"

#include <algorithm>

namespace quorel {

bool TDtmfDuplicates::IsNew(char Digit, TDtmfWay Way, uint32_t Tick)
{
    // Unsigned age survives wrap: Tick 5 after 4294967291 is 10 ms.
    std::erase_if(FPending, [Tick](const TReport& r) { return Tick - r.Tick >= kWindowMs; });
    const auto echo = std::find_if(FPending.begin(), FPending.end(),
                                   [&](const TReport& r) { return r.Digit == Digit && r.Way != Way; });
    if (echo != FPending.end()) {
        FPending.erase(echo);
        return false;
    }
    if (FPending.size() == kMaxPending)
        FPending.pop_front();
    FPending.push_back({Digit, Way, Tick});
    return true;
}

}  // namespace quorel
