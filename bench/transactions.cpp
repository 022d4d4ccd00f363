// The transaction layer's cost per message with 1,000 calls in progress.
//
// The table alone (TTransactions): each call has its two transactions open, our INVITE
// still unanswered (copies due) and the far end's INVITE whose 2xx from us waits for its
// ACK. Measured per message: a send (the text parsed, as the engine parses what it sends,
// and entered), a received copy of a request answered from the table, and one run of the
// timers when nothing is due (what every wake-up of the timer thread costs), with the heap
// bytes each open transaction holds.
//
// The whole engine: an incoming INVITE (parse, route, "100 Trying" and "180 Ringing" sent
// over a real socket) while 1,000 other calls ring, in CPU time of the whole process, so
// that the timer thread's share is counted too; and the heap bytes each ringing call holds.
//
//   bench_transactions --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
//   bench_transactions --benchmark_filter=Engine     (the engine only)
//
// Figures on the 2-core lab machine, shared with other builds (CPU time, medians):
//                              no transactions   table scanned   deadlines ordered
//   send, text parsed                 -              0.99 us          1.45 us
//   send, message parsed              -                 -             0.80 us
//   received copy answered            -              0.38 us          0.44 us
//   timer run, nothing due            -             28.3  us          0.015 us
//   bytes per transaction             -              1022             1094
//   engine: INVITE at 1,000 calls  198 us           350 us           207-240 us
//   engine: heap bytes per call    9310             9995            10067
// "No transactions" is the engine before the transaction table (the table's benchmarks do
// not apply there); the engine benchmark was built there from this file without them.
// The text parse is about 0.65 us of each send, under 1 % of handling an INVITE (two
// sends): the engine parses what it sends rather than carry the facts along.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "heapcount.h"
#include "sip/eventhandlerbase.h"
#include "sip/sip.h"
#include "sip/sipints.h"
#include "sip/sipmessage.h"
#include "sip/transactions.h"
#include "siptexts.h"

namespace {

using quorel::TSipMessage;
using quorel::TTransactions;

constexpr int64_t kCalls = 1000;

const std::string kMaxForwardsText = "Max-Forwards: 70\r\n";

std::string Numbered(const std::string& Prefix, int64_t Number)
{
    return Prefix + std::to_string(Number);
}

// A request as our engine sends it within call Number (Method, CSeq 2 but for INVITE).
std::string OurRequest(const std::string& Method, int64_t Number)
{
    const bool invite = Method == "INVITE";
    const std::string body = invite ? benchtexts::kOffer : "";
    return Method + " sip:bob@198.51.100.7:5062 SIP/2.0\r\n" +
           "Via: SIP/2.0/UDP 192.0.2.10:5075;rport;branch=" + Numbered("z9hG4bK" + Method, Number) + "\r\n" +
           kMaxForwardsText + "From: \"Alice\" <sip:alice@sip.example.org>;tag=" + Numbered("a", Number) + "\r\n" +
           "To: <sip:bob@sip.example.org>" + (invite ? "" : ";tag=b" + std::to_string(Number)) + "\r\n" +
           "Call-ID: " + Numbered("ours-", Number) + "@192.0.2.10\r\n" + "CSeq: " + (invite ? "1 " : "2 ") + Method +
           "\r\n" + "Contact: <sip:alice@192.0.2.10:5075>\r\n" + "User-Agent: bench\r\n" +
           (invite ? "Content-Type: application/sdp\r\n" : "") + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

std::string TheirInvite(const std::string& CallPrefix, int64_t Number)
{
    return benchtexts::ProxiedInvite(Numbered(CallPrefix, Number) + "@198.51.100.7", Number);
}

// Our 2xx to their INVITE Number.
std::string OurOk(int64_t Number)
{
    return "SIP/2.0 200 OK\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:9;branch=" +
           Numbered("z9hG4bKproxy", Number) +
           "\r\n"
           "Via: SIP/2.0/UDP 198.51.100.7:5062;received=198.51.100.7;branch=z9hG4bKphone\r\n"
           "Record-Route: <sip:127.0.0.1;lr>\r\n"
           "From: \"Bob\" <sip:bob@sip.example.org>;tag=1928301774\r\n"
           "To: <sip:alice@sip.example.org>;tag=" +
           Numbered("t", Number) +
           "\r\n"
           "Call-ID: " +
           Numbered("theirs-", Number) +
           "@198.51.100.7\r\n"
           "CSeq: 314159 INVITE\r\n"
           "Contact: <sip:alice@192.0.2.10:5075>\r\n"
           "Content-Type: application/sdp\r\n"
           "Content-Length: " +
           std::to_string(benchtexts::kOffer.size()) + "\r\n\r\n" + benchtexts::kOffer;
}

// A table with kCalls calls' worth of open transactions, filled at Start.
struct TTable {
    explicit TTable(TTransactions::TTime AStart) : Start(AStart)
    {
        const long long before = benchheap::gHeapBytes.load();
        std::vector<std::string> resend;
        for (int64_t i = 0; i < kCalls; ++i) {
            Table.Sending(TSipMessage(OurRequest("INVITE", i)), "198.51.100.7", 5062, Start);
            std::vector<TTransactions::TCopy> again;
            Table.Received(TSipMessage(TheirInvite("theirs-", i)), Start, again);
            Table.Sending(TSipMessage(OurOk(i)), "127.0.0.1", 9, Start);
        }
        BytesPerTransaction = double(benchheap::gHeapBytes.load() - before) / double(Table.Count());
    }

    // Just after the fill, when nothing is due yet.
    TTransactions::TTime Calm() const { return Start + std::chrono::milliseconds(100); }

    TTransactions::TTime Start;
    TTransactions Table;
    double BytesPerTransaction = 0;
};

// Arg 1: the text is parsed for its transaction, as the engine does with what it sends;
// Arg 0: the message comes parsed (the table's own share).
void BM_TableSend(benchmark::State& State)
{
    TTable table(std::chrono::steady_clock::now());
    std::vector<std::string> byes;
    std::vector<TSipMessage> parsed;
    for (int64_t i = 0; i < kCalls; ++i) {
        byes.push_back(OurRequest("BYE", i));
        parsed.emplace_back(byes.back());
    }
    const bool parse = State.range(0) != 0;
    size_t next = 0;
    for (auto _ : State) {
        if (parse)
            table.Table.Sending(TSipMessage(byes[next]), "198.51.100.7", 5062, table.Calm());
        else
            table.Table.Sending(parsed[next], "198.51.100.7", 5062, table.Calm());
        next = (next + 1) % byes.size();
    }
    State.SetItemsProcessed(State.iterations());
    State.counters["bytes/transaction"] = table.BytesPerTransaction;
    State.counters["transactions"] = double(table.Table.Count());
}
BENCHMARK(BM_TableSend)->Arg(1)->Arg(0);

void BM_TableReceiveCopy(benchmark::State& State)
{
    TTable table(std::chrono::steady_clock::now());
    std::vector<TSipMessage> invites;
    for (int64_t i = 0; i < kCalls; ++i)
        invites.emplace_back(TheirInvite("theirs-", i));
    size_t next = 0;
    std::vector<TTransactions::TCopy> again;
    for (auto _ : State) {
        again.clear();
        if (table.Table.Received(invites[next], table.Calm(), again) != TTransactions::tvAbsorb)
            State.SkipWithError("a copy was not absorbed");
        next = (next + 1) % invites.size();
    }
    State.SetItemsProcessed(State.iterations());
}
BENCHMARK(BM_TableReceiveCopy);

void BM_TableTimerRun(benchmark::State& State)
{
    TTable table(std::chrono::steady_clock::now());
    std::vector<TTransactions::TCopy> resend;
    std::vector<TTransactions::TGivenUp> givenUp;
    for (auto _ : State) {
        // One wake-up of the timer thread with nothing due: what is due, then the next deadline.
        table.Table.Due(table.Calm(), resend, givenUp);
        benchmark::DoNotOptimize(table.Table.NextDeadline());
    }
    if (!resend.empty() || !givenUp.empty())
        State.SkipWithError("something was due");
    State.SetItemsProcessed(State.iterations());
}
BENCHMARK(BM_TableTimerRun);

// Keeps the calls offered, so that the benchmark can release them between batches.
class TKeepingHandler : public quorel::TSipEventHandlerBase {
public:
    void NotifyInvite(const quorel::ISipCallPtr& Call) override { Calls.push_back(Call); }

    std::vector<quorel::ISipCallPtr> Calls;
};

void BM_EngineInviteAt1000Calls(benchmark::State& State)
{
    const auto handler = std::make_shared<TKeepingHandler>();
    const auto engine = std::dynamic_pointer_cast<quorel::TSipEngine>(quorel::CreateSipEngine(0));
    engine->SetEventHandler(handler);
    engine->SetRtpPortMin(20000);
    engine->SetRtpPortMax(30000);
    engine->SetActive(true);
    engine->AddAccount("", "127.0.0.1:9", "alice", "secret", "");
    const auto receive = [&engine](const std::string& Text) {
        engine->OnUdpReceive("127.0.0.1", 9, reinterpret_cast<const uint8_t*>(Text.data()), int32_t(Text.size()));
    };
    // The calls in progress, ringing here.
    const long long before = benchheap::gHeapBytes.load();
    for (int64_t i = 0; i < kCalls; ++i)
        receive(TheirInvite("ringing-", i));
    const double bytesPerCall = double(benchheap::gHeapBytes.load() - before) / double(kCalls);
    const std::vector<quorel::ISipCallPtr> ringing = std::move(handler->Calls);
    handler->Calls.clear();
    if (ringing.size() != size_t(kCalls))
        State.SkipWithError("a ringing call was not offered");

    // Measured: further INVITEs, each a new call, in batches released between them.
    constexpr int64_t kBatch = 500;
    std::vector<std::string> invites;
    int64_t made = 0;
    size_t next = 0;
    for (auto _ : State) {
        if (next == invites.size()) {
            State.PauseTiming();
            for (const quorel::ISipCallPtr& call : handler->Calls)
                engine->ReleaseCall(call);
            handler->Calls.clear();
            invites.clear();
            for (int64_t i = 0; i < kBatch; ++i)
                invites.push_back(TheirInvite("new-", made++));
            next = 0;
            State.ResumeTiming();
        }
        receive(invites[next++]);
    }
    State.SetItemsProcessed(State.iterations());
    State.counters["bytes/call"] = bytesPerCall;
    if (handler->Calls.size() != next)
        State.SkipWithError("an INVITE did not start a call");
    for (const quorel::ISipCallPtr& call : handler->Calls)
        engine->ReleaseCall(call);
    for (const quorel::ISipCallPtr& call : ringing)
        engine->ReleaseCall(call);
    engine->SetActive(false);
}
BENCHMARK(BM_EngineInviteAt1000Calls)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
