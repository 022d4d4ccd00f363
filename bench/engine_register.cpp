// Routing a received REGISTER response through the engine, per message: parse, find the
// account by Call-ID, and the state change with its notification. The engine has no
// socket, so nothing is sent.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "sip/eventhandlerbase.h"
#include "sip/sip.h"
#include "sip/sipints.h"

namespace {

std::string OkResponse(const std::string& CallID)
{
    return "SIP/2.0 200 OK\r\n"
           "Via: SIP/2.0/UDP 192.168.1.20:5075;rport=5075;branch=z9hG4bK8F3A21C0D4;received=203.0.113.9\r\n"
           "From: \"Alice\" <sip:alice@sip.example.org>;tag=7C1B9E204\r\n"
           "To: \"Alice\" <sip:alice@sip.example.org>;tag=a6c85cf1a4f5b0d3\r\n"
           "Call-ID: " +
           CallID +
           "\r\n"
           "CSeq: 2 REGISTER\r\n"
           "Contact: <sip:alice@192.168.1.20:5075>;expires=300;q=0.9\r\n"
           "Server: registrar\r\n"
           "Content-Length: 0\r\n\r\n";
}

void BM_RouteRegisterOk(benchmark::State& State)
{
    const auto engine = std::dynamic_pointer_cast<quorel::TSipEngine>(quorel::CreateSipEngine(5075));
    engine->SetEventHandler(std::make_shared<quorel::TSipEventHandlerBase>());
    quorel::ISipAccountPtr account;
    for (int64_t i = 0; i < State.range(0); ++i)  // the answered account is the last one
        account = engine->AddAccount("", "127.0.0.1", "alice", "secret", "");
    const std::string text = OkResponse(account->GetCallID());
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    for (auto _ : State) {
        account->SetState(quorel::rsConnecting);
        engine->OnUdpReceive("127.0.0.1", 5060, bytes, int32_t(text.size()));
    }
    if (account->GetState() != quorel::rsConnected)
        State.SkipWithError("the response was not applied");
    State.SetItemsProcessed(State.iterations());
}
BENCHMARK(BM_RouteRegisterOk)->Arg(1)->Arg(20);

}  // namespace

BENCHMARK_MAIN();
