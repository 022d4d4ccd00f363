// Parsing speed of TSipMessage on three everyday messages (an INVITE with SDP,
// its 200 OK answer and a 401 challenge to a REGISTER), measured on the same
// bytes against two widely used SIP parsers as yardsticks. After the runs a
// table gives our time divided by theirs for each message, from the fastest
// of several interleaved repetitions.
#include "sip/sipmessage.h"

#include <benchmark/benchmark.h>

#ifdef HAVE_OSIP2
#include <osipparser2/osip_message.h>
#include <osipparser2/osip_parser.h>
#endif
#ifdef HAVE_SOFIA
#include <sofia-sip/msg.h>
#include <sofia-sip/sip_header.h>
#endif

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

const std::string kInvite =
    "INVITE sip:200@192.168.1.20 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.168.1.10:5075;branch=z9hG4bK7A3F9C21E0;rport\r\n"
    "Max-Forwards: 70\r\n"
    "From: \"Alice\" <sip:100@192.168.1.20>;tag=8D41C7A02\r\n"
    "To: <sip:200@192.168.1.20>\r\n"
    "Call-ID: 0F3B2C7D94E14A6B8E5D1C2A3B4C5D6E\r\n"
    "CSeq: 1 INVITE\r\n"
    "Contact: <sip:100@192.168.1.10:5075>\r\n"
    "Allow: INVITE, ACK, BYE, CANCEL, OPTIONS, NOTIFY, REFER, MESSAGE, INFO\r\n"
    "User-Agent: softphone\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 252\r\n"
    "\r\n"
    "v=0\r\n"
    "o=- 3913283812 3913283812 IN IP4 192.168.1.10\r\n"
    "s=call\r\n"
    "c=IN IP4 192.168.1.10\r\n"
    "t=0 0\r\n"
    "m=audio 22000 RTP/AVP 0 8 3 101\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:3 GSM/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-16\r\n"
    "a=sendrecv\r\n";

const std::string kOk =
    "SIP/2.0 200 OK\r\n"
    "Via: SIP/2.0/UDP 192.168.1.10:5075;branch=z9hG4bK7A3F9C21E0;rport=5075;received=192.168.1.10\r\n"
    "Record-Route: <sip:192.168.1.20;lr>\r\n"
    "From: \"Alice\" <sip:100@192.168.1.20>;tag=8D41C7A02\r\n"
    "To: <sip:200@192.168.1.20>;tag=as5f2c1e07\r\n"
    "Call-ID: 0F3B2C7D94E14A6B8E5D1C2A3B4C5D6E\r\n"
    "CSeq: 1 INVITE\r\n"
    "Contact: <sip:200@192.168.1.30:5060;transport=udp>\r\n"
    "Allow: INVITE, ACK, BYE, CANCEL, OPTIONS, NOTIFY, REFER, INFO\r\n"
    "Supported: replaces, timer\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 179\r\n"
    "\r\n"
    "v=0\r\n"
    "o=- 1234 1235 IN IP4 192.168.1.30\r\n"
    "s=session\r\n"
    "c=IN IP4 192.168.1.30\r\n"
    "t=0 0\r\n"
    "m=audio 18000 RTP/AVP 0 101\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=sendrecv\r\n";

const std::string kChallenge =
    "SIP/2.0 401 Unauthorized\r\n"
    "Via: SIP/2.0/UDP 192.168.1.10:5075;branch=z9hG4bK1C2D3E4F50;rport=5075;received=192.168.1.10\r\n"
    "From: <sip:100@192.168.1.20>;tag=5B6C7D8E9\r\n"
    "To: <sip:100@192.168.1.20>;tag=a6a1c5f60faecf035a1ae5b6e96e979a.1b2c\r\n"
    "Call-ID: 9A8B7C6D5E4F40312A2B3C4D5E6F7081\r\n"
    "CSeq: 1 REGISTER\r\n"
    "WWW-Authenticate: Digest realm=\"192.168.1.20\", "
    "nonce=\"Y2hhbGxlbmdlLW5vbmNlLTE3MzQzNjA0MDA=\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", "
    "algorithm=MD5, qop=\"auth\"\r\n"
    "Server: registrar\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

const std::vector<std::pair<std::string, const std::string*>> kMessages = {
    {"invite", &kInvite}, {"ok200", &kOk}, {"challenge401", &kChallenge}};

void Ours(benchmark::State& state, const std::string* text)
{
    for (auto _ : state) {
        quorel::TSipMessage m(*text);
        benchmark::DoNotOptimize(m.CallID.data());
    }
}

#ifdef HAVE_OSIP2
void Osip2(benchmark::State& state, const std::string* text)
{
    parser_init();
    for (auto _ : state) {
        osip_message_t* m = nullptr;
        osip_message_init(&m);
        if (osip_message_parse(m, text->data(), text->size()) != 0)
            state.SkipWithError("osip2 parse");
        benchmark::DoNotOptimize(m);
        osip_message_free(m);
    }
}
#endif

#ifdef HAVE_SOFIA
void Sofia(benchmark::State& state, const std::string* text)
{
    for (auto _ : state) {
        msg_t* m = msg_make(sip_default_mclass(), 0, text->data(), text->size());
        if (!m || !sip_object(m) || sip_object(m)->sip_error)
            state.SkipWithError("sofia parse");
        benchmark::DoNotOptimize(m);
        msg_destroy(m);
    }
}
#endif

// Remembers CPU ns per message of every run by name, for the ratio table:
// CPU time, because wall time on a shared machine also counts other work.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> Ns;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            // With repetitions the fastest one speaks for a benchmark: on a
            // shared machine every slower one carries someone else's work.
            if (r.error_occurred || (r.run_type == Run::RT_Aggregate && r.aggregate_name != "min"))
                continue;
            Ns[r.run_name.str()] = r.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

void PrintRatios(const std::map<std::string, double>& ns)
{
    std::printf("\n%-14s %10s %10s %10s %14s %14s\n", "message", "ours ns", "osip2 ns", "sofia ns", "ours/osip2",
                "ours/sofia");
    for (const auto& message : kMessages) {
        // A named copy: clang 14 cannot capture a structured binding in a lambda.
        const std::string& name = message.first;
        auto get = [&](const char* lib) {
            auto it = ns.find(std::string(lib) + "/" + name);
            return it == ns.end() ? 0.0 : it->second;
        };
        double ours = get("ours"), osip = get("osip2"), sofia = get("sofia");
        auto ratio = [&](double theirs) { return theirs > 0 ? ours / theirs : 0.0; };
        std::printf("%-14s %10.0f %10.0f %10.0f %14.3f %14.3f\n", name.c_str(), ours, osip, sofia, ratio(osip),
                    ratio(sofia));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    auto min = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
    for (const auto& [name, text] : kMessages) {
        benchmark::RegisterBenchmark(("ours/" + name).c_str(), Ours, text)->ComputeStatistics("min", min);
#ifdef HAVE_OSIP2
        benchmark::RegisterBenchmark(("osip2/" + name).c_str(), Osip2, text)->ComputeStatistics("min", min);
#endif
#ifdef HAVE_SOFIA
        benchmark::RegisterBenchmark(("sofia/" + name).c_str(), Sofia, text)->ComputeStatistics("min", min);
#endif
    }
    // Defaults that keep the ratios steady on a busy machine: repetitions
    // interleaved across all benchmarks, each judged by its fastest one.
    // Flags given on the command line come later and win.
    std::vector<char*> args{argv[0]};
    std::string defaults[] = {"--benchmark_repetitions=12", "--benchmark_min_time=0.1",
                              "--benchmark_enable_random_interleaving=true", "--benchmark_report_aggregates_only=true"};
    for (std::string& d : defaults)
        args.push_back(d.data());
    args.insert(args.end(), argv + 1, argv + argc);
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintRatios(reporter.Ns);
    benchmark::Shutdown();
    return 0;
}
