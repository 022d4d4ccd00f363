// The conference mixer: one frame period of a conference of Calls calls, that is each
// call mixing one frame it sends and one it plays, with realistic Call-IDs.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "media/conference.h"
#include "sip/account.h"
#include "sip/call.h"

// Every allocation of the process is counted, to show what the mixer allocates per frame.
std::atomic<uint64_t> gAllocations{0};

void* operator new(std::size_t Size)
{
    ++gAllocations;
    if (void* p = std::malloc(Size ? Size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* P) noexcept
{
    std::free(P);
}
void operator delete(void* P, std::size_t) noexcept
{
    std::free(P);
}

namespace {

using namespace quorel;

void BM_ConferenceFramePeriod(benchmark::State& State)
{
    const auto account = std::make_shared<TAccount>("", "127.0.0.1", "alice", "secret", "");
    std::vector<IMediaCallPtr> calls;
    for (int64_t i = 0; i < State.range(0); ++i)
        calls.push_back(std::make_shared<TCall>(
            account, "9f3c2a71b04e4d8c8e55c1d2a6b7f0" + std::to_string(i) + "@192.0.2.10", nullptr));
    TSipConference conference;
    std::array<int16_t, kCodecFrameSamples> frame{};
    uint64_t allocations = 0;
    for (auto _ : State) {
        const uint64_t before = gAllocations;
        for (const auto& call : calls) {
            frame.fill(1000);
            conference.MixOutgoing(call, frame.data());
            frame.fill(-700);
            conference.MixIncoming(call, frame.data());
        }
        allocations += gAllocations - before;
        benchmark::DoNotOptimize(frame);
    }
    State.SetItemsProcessed(State.iterations());
    State.counters["allocations_per_period"] = double(allocations) / double(State.iterations());
}
BENCHMARK(BM_ConferenceFramePeriod)->ArgName("calls")->Arg(3)->Arg(6);

}  // namespace

BENCHMARK_MAIN();
