// When to try a lost registration again. A registration that fails by timeout, by a
// network error or by a server in trouble (408, 5xx) is tried again after a growing delay:
// 30 s, doubled after each failure up to 10 min, each drawn between 80 % and 100 % of its
// step so that phones cut off together do not all come back in the same second. Only the
// first failure of an outage is reported; a success, a refusal or the user's own
// REGISTER or un-REGISTER ends the outage.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>

namespace quorel {

class ISipAccount;

constexpr int32_t kFirstRetrySeconds = 30;
constexpr int32_t kLastRetrySeconds = 600;

// A final status after which registering again may succeed without the user's help.
bool IsPassingRegistrationFailure(const std::string& Res);

// Thread-safe; its lock is a leaf lock, taken while the caller holds an account's lock.
class TRegistrationRecovery {
public:
    using TTime = std::chrono::steady_clock::time_point;

    explicit TRegistrationRecovery(uint32_t Seed) : FRandom(Seed) {}

    // Account's attempt failed at Now: schedules the next one. True for the first failure
    // since the account was last registered (the one to report).
    bool Failed(const ISipAccount* Account, TTime Now);
    // Whether a scheduled attempt of Account is due at Now.
    bool Due(const ISipAccount* Account, TTime Now);
    // The account is registered, or the user took over, or it was refused: no more tries.
    void Forget(const ISipAccount* Account);
    void Clear();

private:
    struct TRetry {
        TTime Due;
        int32_t StepSeconds;
    };
    std::mutex FLock;
    std::map<const ISipAccount*, TRetry> FRetries;
    std::minstd_rand FRandom;
};

}  // namespace quorel
