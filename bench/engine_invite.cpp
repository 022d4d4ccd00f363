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

namespace {

// Keeps the calls offered, so that the benchmark can release them between iterations.
class TKeepingHandler : public quorel::TSipEventHandlerBase {
public:
    void NotifyInvite(const quorel::ISipCallPtr& Call) override { Calls.push_back(Call); }

    std::vector<quorel::ISipCallPtr> Calls;
};

// A typical INVITE as a proxy forwards it: two Vias, a Record-Route, a full offer.
std::string Invite(int64_t Number)
{
    const std::string sdp =
        "v=0\r\no=bob 2890844526 2890844526 IN IP4 198.51.100.7\r\ns=-\r\n"
        "c=IN IP4 198.51.100.7\r\nt=0 0\r\nm=audio 49170 RTP/AVP 18 8 0 101\r\n"
        "a=rtpmap:18 G729/8000\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\n"
        "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\na=ptime:20\r\na=sendrecv\r\n";
    return "INVITE sip:alice@192.0.2.10:5075 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bKproxy" +
           std::to_string(Number) +
           "\r\n"
           "Via: SIP/2.0/UDP 198.51.100.7:5062;received=198.51.100.7;branch=z9hG4bKphone\r\n"
           "Record-Route: <sip:127.0.0.1;lr>\r\n"
           "Max-Forwards: 69\r\n"
           "From: \"Bob\" <sip:bob@sip.example.org>;tag=1928301774\r\n"
           "To: <sip:alice@sip.example.org>\r\n"
           "Call-ID: a84b4c76e66710-" +
           std::to_string(Number) +
           "@198.51.100.7\r\n"
           "CSeq: 314159 INVITE\r\n"
           "Contact: <sip:bob@198.51.100.7:5062>\r\n"
           "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, INFO\r\n"
           "Content-Type: application/sdp\r\n"
           "Content-Length: " +
           std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

void BM_HandleIncomingInvite(benchmark::State& State)
{
    const auto handler = std::make_shared<TKeepingHandler>();
    const auto engine = std::dynamic_pointer_cast<quorel::TSipEngine>(quorel::CreateSipEngine(0));
    engine->SetEventHandler(handler);
    engine->SetActive(true);
    engine->AddAccount("", "127.0.0.1:9", "alice", "secret", "");
    constexpr int64_t kBatch = 500;  // calls listed at once, well inside the port pool
    std::vector<std::string> invites;
    for (int64_t i = 0; i < kBatch; ++i)
        invites.push_back(Invite(i));
    int64_t next = 0;
    for (auto _ : State) {
        const std::string& text = invites[size_t(next)];
        engine->OnUdpReceive("127.0.0.1", 9, reinterpret_cast<const uint8_t*>(text.data()), int32_t(text.size()));
        if (++next == kBatch) {
            State.PauseTiming();
            for (const quorel::ISipCallPtr& call : handler->Calls)
                engine->ReleaseCall(call);
            handler->Calls.clear();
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
