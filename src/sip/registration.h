// TRegistration: what the engine keeps of one account's registration besides the account's
// own fields: when the current step started, how often the registration is renewed, the
// places the server is reached at and the one in use, the recovery after a failure, and
// whether deactivation waits for the un-REGISTER. Each account owns one (TAccount), so it
// lives and goes with the account.
//
// Its lock is a leaf lock but for one thing: the account's field lock may be taken under
// it, so that a move to another server target and the account's address change together.
// The engine holds it for a few lines through Lock() and never while sending, waiting or
// looking a name up.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "net/srvresolver.h"
#include "sip/regrecovery.h"

namespace quorel {

class TRegistration {
public:
    using TTime = std::chrono::steady_clock::time_point;

    struct TFacts {
        // When the current step (STUN request, REGISTER, un-REGISTER) started, on the
        // engine's monotonic clock; none before the first.
        std::optional<TTime> StepStarted;
        // How often a registration is renewed when the registrar granted a shorter lifetime
        // than the engine's interval; none: the engine's interval.
        std::optional<int32_t> RefreshSeconds;
        // The places the server is reached at by its service records, and the one in use;
        // none when the server has an address or a port, or a single record.
        std::vector<TSipTarget> Targets;
        size_t Current = 0;
        // The server's name did not resolve when the account was added: it is looked up
        // again before each attempt (as a service when ByService) until it does.
        bool Unresolved = false;
        bool ByService = false;
        TRegistrationRecovery Recovery;
        std::minstd_rand Random{std::random_device{}()};  // the recovery's delays
        // Deactivation waits for the final answer to this account's un-REGISTER.
        bool AwaitingUnregister = false;
    };

    // The facts with the lock held, for as long as the returned object lives.
    class TLocked {
    public:
        TLocked(std::mutex& Lock, TFacts& Facts) : FGuard(Lock), FFacts(&Facts) {}
        TFacts* operator->() const { return FFacts; }
        TFacts& operator*() const { return *FFacts; }

    private:
        std::unique_lock<std::mutex> FGuard;
        TFacts* FFacts;
    };

    TLocked Lock() { return {FLock, FFacts}; }

private:
    std::mutex FLock;
    TFacts FFacts;
};

}  // namespace quorel
