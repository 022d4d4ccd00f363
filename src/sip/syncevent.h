// An auto-reset event with set and pulse, the signal a call uses to report its progress
// (ring-back, connect, disconnect, silence, DTMF, clip end) to whoever waits on it.
// Set leaves the event signalled until one waiter is released; Pulse releases a thread
// that waits at that moment and leaves the event unsignalled otherwise.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quorel {

class TSyncEvent {
public:
    void Set()
    {
        std::lock_guard lock(FMutex);
        FSignalled = true;
        FCond.notify_one();
    }

    void Pulse()
    {
        std::lock_guard lock(FMutex);
        if (FWaiters > 0) {
            // Hand the signal to exactly one present waiter; nobody who arrives later sees it.
            FSignalled = true;
            FCond.notify_one();
        }
    }

    void Reset()
    {
        std::lock_guard lock(FMutex);
        FSignalled = false;
    }

    // Waits up to TimeoutMs for the event; true when it was signalled (and is now reset).
    bool Wait(uint32_t TimeoutMs)
    {
        std::unique_lock lock(FMutex);
        ++FWaiters;
        const bool got = FCond.wait_for(lock, std::chrono::milliseconds(TimeoutMs), [this] { return FSignalled; });
        --FWaiters;
        if (got)
            FSignalled = false;
        return got;
    }

    bool IsSet()
    {
        std::lock_guard lock(FMutex);
        return FSignalled;
    }

private:
    std::mutex FMutex;
    std::condition_variable FCond;
    bool FSignalled = false;
    int FWaiters = 0;
};

}  // namespace quorel
