// When to try a lost registration again. A registration that fails by timeout, by a
// network error or by a server in trouble (408, 5xx) is tried again after a growing delay:
// 30 s, doubled after each failure up to 10 min, each drawn between 80 % and 100 % of its
// step so that phones cut off together do not all come back in the same second. Only the
// first failure of an outage is reported; a success, a refusal or the user's own
// REGISTER or un-REGISTER ends the outage.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>

namespace quorel {

constexpr int32_t kFirstRetrySeconds = 30;
constexpr int32_t kLastRetrySeconds = 600;

// A final status after which registering again may succeed without the user's help.
bool IsPassingRegistrationFailure(const std::string& Res);

// The recovery of one account's registration; kept in the account's registration record
// (sip/registration.h), under its lock.
class TRegistrationRecovery {
public:
    using TTime = std::chrono::steady_clock::time_point;

    // The attempt failed at Now: schedules the next one, its delay drawn from Random. True
    // for the first failure since the account was last registered (the one to report).
    bool Failed(TTime Now, std::minstd_rand& Random);
    // Whether a scheduled attempt is due at Now.
    bool Due(TTime Now) const;
    // The account is registered, or the user took over, or it was refused: no more tries.
    void Forget() { FRetry.reset(); }

private:
    struct TRetry {
        TTime Due;
        int32_t StepSeconds;
    };
    std::optional<TRetry> FRetry;
};

}  // namespace quorel
