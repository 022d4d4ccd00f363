// The in-band DTMF receiver: CPU time per 20 ms frame, and the battery of received
// signals (levels, twist, frequency, duration, dialling, noise) plus ten minutes of speech
// for talk-off, scored for our receiver and, when spandsp is available, for spandsp's
// receiver as a yardstick on exactly the same audio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "media/dtmftones.h"
#include "support/dtmfbattery.h"
#include "support/talkoff.h"

#ifdef HAVE_SPANDSP
#include <spandsp.h>
#endif

namespace {

using namespace quorel;

// A receiver under test: fed one frame at a time, returns the digits it reported.
using TFrameReceiver = std::function<std::string(const int16_t* Frame)>;
using TReceiverFactory = std::function<TFrameReceiver()>;

TFrameReceiver Ours()
{
    auto receiver = std::make_shared<TDtmfToneReceiver>();
    return [receiver](const int16_t* Frame) { return receiver->Receive(Frame, kCodecFrameSamples); };
}

#ifdef HAVE_SPANDSP
TFrameReceiver Spandsp()
{
    struct TState {
        dtmf_rx_state_t* Rx = nullptr;
        std::string Digits;
        ~TState() { dtmf_rx_free(Rx); }
    };
    auto state = std::make_shared<TState>();
    state->Rx = dtmf_rx_init(
        nullptr,
        [](void* user, const char* digits, int len) { static_cast<TState*>(user)->Digits.append(digits, len); },
        state.get());
    return [state](const int16_t* Frame) {
        state->Digits.clear();
        dtmf_rx(state->Rx, Frame, kCodecFrameSamples);
        return state->Digits;
    };
}
#endif

struct TNamedReceiver {
    const char* Name;
    TReceiverFactory Make;
};

std::vector<TNamedReceiver> Receivers()
{
    std::vector<TNamedReceiver> receivers{{"ours", Ours}};
#ifdef HAVE_SPANDSP
    receivers.push_back({"spandsp", Spandsp});
#endif
    return receivers;
}

std::string ReceiveAll(const TReceiverFactory& Make, const std::vector<int16_t>& Signal)
{
    TFrameReceiver receiver = Make();
    std::string digits;
    for (size_t at = 0; at + kCodecFrameSamples <= Signal.size(); at += kCodecFrameSamples)
        digits += receiver(Signal.data() + at);
    return digits;
}

// Busy line audio for the cost: fast dialling through each codec, then noise cases, so
// that every branch of a receiver runs.
const std::vector<int16_t>& CostSignal()
{
    static const std::vector<int16_t> signal = [] {
        std::vector<int16_t> all;
        for (const test::TDtmfCase& c : test::DiallingCases())
            all.insert(all.end(), c.Signal.begin(), c.Signal.end());
        for (const test::TDtmfCase& c : test::NoiseCases())
            all.insert(all.end(), c.Signal.begin(), c.Signal.end());
        return all;
    }();
    return signal;
}

void CostPerFrame(benchmark::State& State, const TReceiverFactory& Make)
{
    const std::vector<int16_t>& signal = CostSignal();
    TFrameReceiver receiver = Make();
    size_t at = 0;
    for (auto _ : State) {
        benchmark::DoNotOptimize(receiver(signal.data() + at));
        at += kCodecFrameSamples;
        if (at + kCodecFrameSamples > signal.size())
            at = 0;
    }
}

BENCHMARK_CAPTURE(CostPerFrame, ours, Ours)->Name("ours/dtmf/frame");
#ifdef HAVE_SPANDSP
BENCHMARK_CAPTURE(CostPerFrame, spandsp, Spandsp)->Name("spandsp/dtmf/frame");
#endif

// Cases passed per battery part, and false digits in the speech, for each receiver.
void PrintScores()
{
    const std::vector<TNamedReceiver> receivers = Receivers();
    std::printf("%-10s %8s", "battery", "cases");
    for (const TNamedReceiver& r : receivers)
        std::printf(" %10s", r.Name);
    std::printf("\n");
    for (const test::TDtmfBatteryPart& part : test::DtmfBattery()) {
        const std::vector<test::TDtmfCase> cases = part.Cases();
        std::printf("%-10s %8zu", part.Name, cases.size());
        for (const TNamedReceiver& r : receivers) {
            size_t passed = 0;
            for (const test::TDtmfCase& c : cases)
                passed += ReceiveAll(r.Make, c.Signal) == c.Digits;
            std::printf(" %10zu", passed);
        }
        std::printf("\n");
    }

    const std::vector<int16_t> speech = test::TalkOffSpeech("/tmp/");
    if (speech.size() != test::kTalkOffSamples) {
        std::printf("talk-off: no speech (the speech engine or the text is missing)\n");
        return;
    }
    for (const test::TLineCodec& codec : test::LineCodecs().subspan(1, 2)) {
        const std::vector<int16_t> line = test::ThroughLine(codec, speech);
        std::printf("talk-off, false digits in 10 minutes of speech through %s:", codec.Name);
        for (const TNamedReceiver& r : receivers)
            std::printf(" %s %zu", r.Name, ReceiveAll(r.Make, line).size());
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    PrintScores();
    benchmark::Shutdown();
    return 0;
}
