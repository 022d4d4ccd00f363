/*
 * Keeps one scheduled retry: Failed derives its due time from the previous step, and Due only
 * compares the clock with it.
 */
#include "sip/regrecovery.h"

#include <algorithm>

namespace quorel {

bool IsPassingRegistrationFailure(const std::string& Res)
{
    return Res == "408" || (Res.size() == 3 && Res[0] == '5');
}

bool TRegistrationRecovery::Failed(TTime Now, std::minstd_rand& Random)
{
    const bool first = !FRetry;
    const int32_t step = first ? kFirstRetrySeconds : std::min(FRetry->StepSeconds * 2, kLastRetrySeconds);
    // The bounds are in milliseconds, so the first 30 s step is drawn from 24000 to 30000 and the
    // next 60 s step from 48000 to 60000.
    std::uniform_int_distribution<int32_t> spread(step * 800, step * 1000);
    FRetry = TRetry{Now + std::chrono::milliseconds(spread(Random)), step};
    return first;
}

bool TRegistrationRecovery::Due(TTime Now) const
{
    return FRetry && Now >= FRetry->Due;
}

}  // namespace quorel
