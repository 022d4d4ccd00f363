// Handling one incoming INVITE, per message: parse, route, find the account, choose the
// codec, draw an RTP port, create and list the call, build and send "100 Trying" and
// "180 Ringing" (over a real socket to a loopback port where nobody listens), and notify.
// Releasing the call afterwards is not measured.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "sip/eventhandlerbase.h"
#include "sip/sip.h"
#include "sip/sipints.h"
#include "siptexts.h"

namespace {

// Keeps the calls offered, so that the benchmark can release them between iterations.
class TKeepingHandler : public quorel::TSipEventHandlerBase {
public:
    void NotifyInvite(const quorel::ISipCallPtr& Call) override { Calls.push_back(Call); }

    std::vector<quorel::ISipCallPtr> Calls;
};

std::string Invite(int64_t Number)
{
    return benchtexts::ProxiedInvite("a84b4c76e66710-" + std::to_string(Number) + "@198.51.100.7", Number);
}

void BM_HandleIncomingInvite(benchmark::State& State)
{
    const auto handler = std::make_shared<TKeepingHandler>();
    const auto engine = std::dynamic_pointer_cast<quorel::TSipEngine>(quorel::CreateSipEngine(0));
    engine->SetEventHandler(handler);
    engine->SetActive(true);
    engine->AddAccount("", "127.0.0.1:9", "alice", "secret", "");
    constexpr int64_t kBatch = 500;  // calls listed at once, well inside the port pool
    // Each batch has calls of its own: an INVITE seen before is a copy, answered from the
    // transaction table rather than handled.
    int64_t made = 0;
    std::vector<std::string> invites;
    const auto newBatch = [&invites, &made] {
        invites.clear();
        for (int64_t i = 0; i < kBatch; ++i)
            invites.push_back(Invite(made++));
    };
    newBatch();
    int64_t next = 0;
    for (auto _ : State) {
        const std::string& text = invites[size_t(next)];
        engine->OnUdpReceive("127.0.0.1", 9, reinterpret_cast<const uint8_t*>(text.data()), int32_t(text.size()));
        if (++next == kBatch) {
            State.PauseTiming();
            for (const quorel::ISipCallPtr& call : handler->Calls)
                engine->ReleaseCall(call);
            handler->Calls.clear();
            newBatch();
            next = 0;
            State.ResumeTiming();
        }
    }
    State.SetItemsProcessed(State.iterations());
    if (handler->Calls.size() != size_t(next))
        State.SkipWithError("an INVITE did not start a call");
}
BENCHMARK(BM_HandleIncomingInvite);

}  // namespace

BENCHMARK_MAIN();
