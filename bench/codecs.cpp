// Codec and jitter buffer costs per 20 ms frame. G.711 is measured against spandsp's
// G.711 on the same frame when spandsp is available; the run ends with the ratios
// ours/theirs (below 1 means ours is faster).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include "media/codecs.h"
#include "media/jitterbuffer.h"

#ifdef HAVE_SPANDSP
#include <spandsp.h>
#endif

namespace {

using namespace quorel;

// Speech-like test frame: two tones and a spread of levels, so that every G.711 segment
// and both signs occur.
std::vector<int16_t> TestFrame()
{
    std::vector<int16_t> pcm(kCodecFrameSamples);
    uint32_t noise = 12345;
    for (int32_t i = 0; i < kCodecFrameSamples; ++i) {
        noise = noise * 1103515245 + 12345;
        const double t = i / 8000.0;
        const double v = 9000 * std::sin(2 * std::numbers::pi * 440 * t) +
                         6000 * std::sin(2 * std::numbers::pi * 1330 * t) + static_cast<int32_t>(noise >> 16 & 0x3FFF) -
                         8192;
        pcm[i] = static_cast<int16_t>(std::clamp(v * ((i % 40) + 1) / 40, -32768.0, 32767.0));
    }
    return pcm;
}

// Our codecs as a call uses them: created by the registry, called through the interface.
IAudioCodecPtr CodecOrSkip(benchmark::State& State, int32_t PayloadType)
{
    IAudioCodecPtr codec;
    if (!CreateCodec(PayloadType, codec))
        State.SkipWithError("codec not registered");
    return codec;
}

void OursEncode(benchmark::State& State, int32_t PayloadType)
{
    const IAudioCodecPtr codec = CodecOrSkip(State, PayloadType);
    if (!codec)
        return;
    const std::vector<int16_t> pcm = TestFrame();
    std::vector<uint8_t> payload(kCodecMaxPayloadBytes);
    for (auto _ : State) {
        benchmark::DoNotOptimize(codec->Encode(pcm.data(), payload.data()));
        benchmark::ClobberMemory();
    }
}

void OursDecode(benchmark::State& State, int32_t PayloadType)
{
    const IAudioCodecPtr codec = CodecOrSkip(State, PayloadType);
    if (!codec)
        return;
    const std::vector<int16_t> frame = TestFrame();
    std::vector<uint8_t> payload(kCodecMaxPayloadBytes);
    const int32_t size = codec->Encode(frame.data(), payload.data());
    std::vector<int16_t> pcm(kCodecMaxPcmBytes / 2);
    for (auto _ : State) {
        benchmark::DoNotOptimize(codec->Decode(payload.data(), pcm.data(), size));
        benchmark::ClobberMemory();
    }
}

BENCHMARK_CAPTURE(OursEncode, pcmu, 0)->Name("ours/PCMU/encode");
BENCHMARK_CAPTURE(OursDecode, pcmu, 0)->Name("ours/PCMU/decode");
BENCHMARK_CAPTURE(OursEncode, pcma, 8)->Name("ours/PCMA/encode");
BENCHMARK_CAPTURE(OursDecode, pcma, 8)->Name("ours/PCMA/decode");
BENCHMARK_CAPTURE(OursEncode, gsm, 3)->Name("ours/GSM/encode");
BENCHMARK_CAPTURE(OursDecode, gsm, 3)->Name("ours/GSM/decode");
BENCHMARK_CAPTURE(OursEncode, speex, 110)->Name("ours/Speex/encode");
BENCHMARK_CAPTURE(OursDecode, speex, 110)->Name("ours/Speex/decode");

#ifdef HAVE_SPANDSP
void SpandspEncode(benchmark::State& State, int Mode)
{
    g711_state_t* g711 = g711_init(nullptr, Mode);
    const std::vector<int16_t> pcm = TestFrame();
    std::vector<uint8_t> payload(kCodecFrameSamples);
    for (auto _ : State) {
        benchmark::DoNotOptimize(g711_encode(g711, payload.data(), pcm.data(), kCodecFrameSamples));
        benchmark::ClobberMemory();
    }
    g711_free(g711);
}

void SpandspDecode(benchmark::State& State, int Mode)
{
    g711_state_t* g711 = g711_init(nullptr, Mode);
    const std::vector<int16_t> frame = TestFrame();
    std::vector<uint8_t> payload(kCodecFrameSamples);
    g711_encode(g711, payload.data(), frame.data(), kCodecFrameSamples);
    std::vector<int16_t> pcm(kCodecFrameSamples);
    for (auto _ : State) {
        benchmark::DoNotOptimize(g711_decode(g711, pcm.data(), payload.data(), kCodecFrameSamples));
        benchmark::ClobberMemory();
    }
    g711_free(g711);
}

BENCHMARK_CAPTURE(SpandspEncode, ulaw, G711_ULAW)->Name("spandsp/PCMU/encode");
BENCHMARK_CAPTURE(SpandspDecode, ulaw, G711_ULAW)->Name("spandsp/PCMU/decode");
BENCHMARK_CAPTURE(SpandspEncode, alaw, G711_ALAW)->Name("spandsp/PCMA/encode");
BENCHMARK_CAPTURE(SpandspDecode, alaw, G711_ALAW)->Name("spandsp/PCMA/decode");
#endif

// One frame through the jitter buffer as the receive path does it: put, then take.
// Arg 0: packets in order; arg 1: every pair of packets swapped.
void JitterPutGet(benchmark::State& State)
{
    const bool swapped = State.range(0) != 0;
    TJitterBuffer buffer;
    const std::vector<uint8_t> frame(kCodecFrameBytes, 0x55);
    std::vector<uint8_t> out(TJitterBuffer::kSlotBytes);
    int32_t seq = 1;
    for (auto _ : State) {
        const int32_t put = swapped ? (seq % 2 ? seq + 1 : seq - 1) : seq;
        buffer.PutBuffer(frame.data(), kCodecFrameBytes, put);
        int32_t size = 0;
        while (buffer.GetBuffer(out.data(), size))
            benchmark::DoNotOptimize(size);
        seq = seq == 65534 ? 1 : seq + 1;
    }
}

BENCHMARK(JitterPutGet)->Name("ours/jitter/put+get")->Arg(0)->Arg(1);

// Console output plus the ours/theirs ratios at the end, in CPU time per frame (steadier
// than wall time on a shared machine).
class TRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& Runs) override
    {
        for (const Run& run : Runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                FNanoseconds[run.benchmark_name()] = run.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(Runs);
    }

    void PrintRatios() const
    {
        for (const auto& [name, ours] : FNanoseconds) {
            if (name.rfind("ours/", 0) != 0)
                continue;
            const auto theirs = FNanoseconds.find("spandsp/" + name.substr(5));
            if (theirs != FNanoseconds.end())
                std::printf("ratio ours/spandsp %-14s %.3f (CPU %.1f ns vs %.1f ns)\n", name.substr(5).c_str(),
                            ours / theirs->second, ours, theirs->second);
        }
    }

private:
    std::map<std::string, double> FNanoseconds;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    TRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
