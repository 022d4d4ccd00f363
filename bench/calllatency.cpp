// Added delay, mouth to ear, of a call between two engines of ours straight over
// loopback: the caller's microphone captures a 20 ms tone burst every 400 ms, and the
// callee's speaker notes when the burst's first loud sample reaches its playback
// device. A burst leaves the mouth when the capture frame holding it begins, that is one
// frame before the capture device hands the frame over; it reaches the ear when the
// speaker gives it to the device. The device buffers of a real sound card come on top.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "callpair.h"
#include "media/audio_null.h"

namespace {

using namespace quorel;
using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

constexpr int kBursts = 10;
constexpr auto kBurstEvery = 400ms;
constexpr int16_t kLoud = 2000;  // a burst sample; the callee otherwise hears silence

// When each burst left the caller's mouth and reached the callee's ear.
struct TTimes {
    std::mutex Lock;
    std::vector<TClock::time_point> Sent;
    std::vector<TClock::time_point> Heard;
};

class TBurstWaveIn : public IWaveIn {
public:
    TBurstWaveIn(uint32_t Rate, TTimes& Times) : FRate(Rate), FSilence(OpenSilentWaveIn(Rate)), FTimes(Times) {}
    bool Read(int16_t* Samples, size_t Count) override
    {
        if (!FSilence->Read(Samples, Count))
            return false;
        const auto now = TClock::now();
        std::lock_guard lock(FTimes.Lock);
        if (FTimes.Sent.size() < size_t(kBursts) && now >= FNext) {
            for (size_t i = 0; i < Count; ++i)
                Samples[i] = int16_t(8000 * std::sin(2 * M_PI * 1000.0 * double(i) / double(FRate)));
            FTimes.Sent.push_back(now - std::chrono::microseconds(int64_t(Count) * 1000000 / FRate));
            FNext = now + kBurstEvery;
        }
        return true;
    }
    void Stop() override { FSilence->Stop(); }

private:
    const uint32_t FRate;
    std::unique_ptr<IWaveIn> FSilence;
    TTimes& FTimes;
    TClock::time_point FNext = TClock::now() + 1s;  // once the call has settled
};

class TListeningWaveOut : public IWaveOut {
public:
    TListeningWaveOut(uint32_t Rate, TTimes& Times) : FRate(Rate), FDiscard(OpenDiscardWaveOut(Rate)), FTimes(Times) {}
    bool Write(const int16_t* Samples, size_t Count) override
    {
        const auto now = TClock::now();
        const int16_t* loud =
            std::find_if(Samples, Samples + Count, [](int16_t s) { return std::abs(s) >= kLoud / 2; });
        if (loud != Samples + Count && now - FLastLoud > kBurstEvery / 2) {
            std::lock_guard lock(FTimes.Lock);
            FTimes.Heard.push_back(now + std::chrono::microseconds(int64_t(loud - Samples) * 1000000 / FRate));
        }
        if (loud != Samples + Count)
            FLastLoud = now;
        return FDiscard->Write(Samples, Count);
    }
    void Stop() override { FDiscard->Stop(); }

private:
    const uint32_t FRate;
    std::unique_ptr<IWaveOut> FDiscard;
    TTimes& FTimes;
    TClock::time_point FLastLoud;
};

// One back end per side: the caller's captures the bursts, the callee's listens.
class TTimedBackend : public TNullAudioBackend {
public:
    TTimedBackend(TTimes& Times, bool Mouth) : FTimes(Times), FMouth(Mouth) {}
    std::unique_ptr<IWaveIn> OpenWaveIn(int32_t Id, uint32_t Rate) override
    {
        if (!FMouth)
            return TNullAudioBackend::OpenWaveIn(Id, Rate);
        return std::make_unique<TBurstWaveIn>(Rate, FTimes);
    }
    std::unique_ptr<IWaveOut> OpenWaveOut(int32_t Id, uint32_t Rate) override
    {
        if (FMouth)
            return TNullAudioBackend::OpenWaveOut(Id, Rate);
        return std::make_unique<TListeningWaveOut>(Rate, FTimes);
    }

private:
    TTimes& FTimes;
    const bool FMouth;
};

void BM_MouthToEar(benchmark::State& State)
{
    TTimes times;
    quorel::bench::TCallPair pair(std::make_shared<TTimedBackend>(times, true),
                                  std::make_shared<TTimedBackend>(times, false), int32_t(State.range(0)));
    if (!pair.AddCalls(1)) {
        State.SkipWithError("the call was not answered");
        return;
    }
    for (auto _ : State) {
        test::WaitUntil(
            [&] {
                std::lock_guard lock(times.Lock);
                return times.Heard.size() >= size_t(kBursts);
            },
            kBursts * kBurstEvery + 5s);
        std::lock_guard lock(times.Lock);
        if (times.Heard.size() != times.Sent.size()) {
            State.SkipWithError("a burst was lost or doubled");
            return;
        }
        std::vector<double> ms;
        for (size_t i = 0; i < times.Sent.size(); ++i)
            ms.push_back(std::chrono::duration<double, std::milli>(times.Heard[i] - times.Sent[i]).count());
        std::sort(ms.begin(), ms.end());
        double sum = 0;
        for (double m : ms)
            sum += m;
        State.SetIterationTime(sum / double(ms.size()) / 1000.0);
        State.counters["mean_ms"] = sum / double(ms.size());
        State.counters["min_ms"] = ms.front();
        State.counters["max_ms"] = ms.back();
    }
}
BENCHMARK(BM_MouthToEar)->ArgName("pt")->Arg(0)->Arg(3)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
