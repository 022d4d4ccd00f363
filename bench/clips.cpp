// Clip preparation: a 10-second 44.1 kHz stereo WAV converted to the call format, and a
// sentence spoken into a clip.
#include <benchmark/benchmark.h>

#include <cmath>

#include "clips/text2speech.h"
#include "clips/wavconvert.h"
#include "media/byteorder.h"
#include "media/wavheader.h"

namespace {

using namespace quorel;

// Builds a 16-bit stereo WAV in memory: the header from MakePcmWavHeader is patched at offsets 22,
// 28 and 32 for two channels, then interleaved samples follow; 44100 Hz for 10 s gives 441000
// frames and 1764000 data bytes.
std::vector<uint8_t> StereoWav(uint32_t rate, uint32_t seconds)
{
    const uint32_t frames = rate * seconds;
    std::vector<uint8_t> wav = MakePcmWavHeader(rate, frames * 4);
    PutLe16(wav.data() + 22, 2);         // channels
    PutLe32(wav.data() + 28, rate * 4);  // bytes per second
    PutLe16(wav.data() + 32, 4);         // block align
    const size_t start = wav.size();
    wav.resize(start + frames * 4);
    // Left carries a 440 Hz tone and right a 660 Hz tone, both at amplitude 9000; the cast through
    // int16_t to uint16_t keeps the two's-complement bits for PutLe16.
    for (uint32_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        PutLe16(wav.data() + start + 4 * i,
                static_cast<uint16_t>(static_cast<int16_t>(9000 * std::sin(2 * M_PI * 440 * t))));
        PutLe16(wav.data() + start + 4 * i + 2,
                static_cast<uint16_t>(static_cast<int16_t>(9000 * std::sin(2 * M_PI * 660 * t))));
    }
    return wav;
}

void BM_ConvertStereo44100ToCall(benchmark::State& state)
{
    // The source WAV is built once, outside the timed loop, so only the conversion is measured.
    TMemoryStream source(StereoWav(44100, 10));
    for (auto _ : state) {
        TMemoryStream pcm;
        ConvertToPcm(source, pcm, 16, 8000);
        benchmark::DoNotOptimize(pcm.Data());
    }
    // Throughput counts the whole input WAV, header included, per iteration.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.Size()));
}
BENCHMARK(BM_ConvertStereo44100ToCall)->Unit(benchmark::kMillisecond);

void BM_SpeakSentence(benchmark::State& state)
{
    const std::string sentence = "Your call is important to us, please hold the line while we connect you.";
    // Picks the voice by exact name match and falls back to index 0 when no voice has that name.
    const int32_t english = [] {
        const std::vector<std::string> voices = SpeechVoices();
        for (size_t i = 0; i < voices.size(); ++i)
            if (voices[i] == "English (Great Britain)")
                return static_cast<int32_t>(i);
        return 0;
    }();
    size_t bytes = 0;
    for (auto _ : state) {
        TMemoryStream clip;
        SpeakText(sentence, english, 0, clip);
        bytes = clip.Size();
    }
    // Only the last clip's size remains; it is counted at 16000 bytes a second, header included,
    // so 32000 bytes reads as 2 seconds.
    state.counters["clip_seconds"] = static_cast<double>(bytes) / 16000.0;
}
BENCHMARK(BM_SpeakSentence)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
