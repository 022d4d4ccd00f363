// A real-time clock for devices without hardware behind them: each block of samples is
// due when the clock, started at the first block, has run for all samples before it plus
// the block itself. Waits can be cut short by Stop from another thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace quorel {

// How far a paced device may fall behind before its clock restarts: a capture device
// lets a slow reader lag by up to a second before skipping ahead; a playback device that
// has been idle this long starts afresh.
constexpr uint32_t kCaptureMaxLagMs = 1000;
constexpr uint32_t kPlaybackMaxLagMs = 60;

class TAudioPacer {
public:
    // A caller that falls further than MaxLagMs behind the clock restarts it at now
    // instead of rushing through the backlog.
    TAudioPacer(uint32_t Rate, uint32_t MaxLagMs) : FRate(Rate), FMaxLag(std::chrono::milliseconds(MaxLagMs)) {}

    // Blocks until the next Count samples are due. False when stopped.
    bool WaitFor(size_t Count)
    {
        std::unique_lock lock(FLock);
        const auto now = Clock::now();
        if (!FStarted || now - Due(FSamples) > FMaxLag) {
            FStarted = true;
            FStart = now;
            FSamples = 0;
        }
        FSamples += Count;
        const auto due = Due(FSamples);
        FWake.wait_until(lock, due, [this] { return FStopped; });
        return !FStopped;
    }

    void Stop()
    {
        std::lock_guard lock(FLock);
        FStopped = true;
        FWake.notify_all();
    }

private:
    using Clock = std::chrono::steady_clock;

    Clock::time_point Due(uint64_t samples) const
    {
        return FStart + std::chrono::microseconds(samples * 1000000 / FRate);
    }

    const uint32_t FRate;
    const Clock::duration FMaxLag;
    std::mutex FLock;
    std::condition_variable FWake;
    bool FStopped = false;
    bool FStarted = false;
    Clock::time_point FStart;
    uint64_t FSamples = 0;
};

}  // namespace quorel
