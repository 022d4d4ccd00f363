#include "sip/regrecovery.h"

#include <algorithm>

namespace quorel {

bool IsPassingRegistrationFailure(const std::string& Res)
{
    return Res == "408" || (Res.size() == 3 && Res[0] == '5');
}

bool TRegistrationRecovery::Failed(const ISipAccount* Account, TTime Now)
{
    std::lock_guard lock(FLock);
    const auto found = FRetries.find(Account);
    const bool first = found == FRetries.end();
    const int32_t step = first ? kFirstRetrySeconds : std::min(found->second.StepSeconds * 2, kLastRetrySeconds);
    std::uniform_int_distribution<int32_t> spread(step * 800, step * 1000);
    FRetries[Account] = {Now + std::chrono::milliseconds(spread(FRandom)), step};
    return first;
}

bool TRegistrationRecovery::Due(const ISipAccount* Account, TTime Now)
{
    std::lock_guard lock(FLock);
    const auto found = FRetries.find(Account);
    return found != FRetries.end() && Now >= found->second.Due;
}

void TRegistrationRecovery::Forget(const ISipAccount* Account)
{
    std::lock_guard lock(FLock);
    FRetries.erase(Account);
}

void TRegistrationRecovery::Clear()
{
    std::lock_guard lock(FLock);
    FRetries.clear();
}

}  // namespace quorel
