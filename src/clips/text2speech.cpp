// espeak-ng in synchronous mode renders into a callback at its own rate (22050 Hz); the
// samples are collected and resampled to 8 kHz.
#include "clips/text2speech.h"

#include <espeak-ng/speak_lib.h>

#include <mutex>

#include "media/byteorder.h"
#include "media/resampler.h"
#include "media/wavedevice.h"

namespace quorel {

namespace {

// espeak-ng is one synthesizer per process with global state; this lock lets one caller
// at a time set its voice and speak.
std::mutex& EngineLock()
{
    static std::mutex lock;
    return lock;
}

int Collect(short* wav, int count, espeak_EVENT* events)
{
    if (wav != nullptr && count > 0 && events != nullptr && events->user_data != nullptr) {
        auto* out = static_cast<std::vector<int16_t>*>(events->user_data);
        out->insert(out->end(), wav, wav + count);
    }
    return 0;  // go on
}

// The engine's output rate, or 0 when it cannot start (no data files).
int EngineRate()
{
    static const int rate = [] {
        const int r = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT);
        if (r > 0)
            espeak_SetSynthCallback(Collect);
        return r > 0 ? r : 0;
    }();
    return rate;
}

std::vector<const espeak_VOICE*> Voices()
{
    std::vector<const espeak_VOICE*> list;
    for (const espeak_VOICE** v = espeak_ListVoices(nullptr); v != nullptr && *v != nullptr; ++v)
        list.push_back(*v);
    return list;
}

}  // namespace

void SpeakText(const std::string& Text, int32_t VoiceIndex, int32_t Rate, TMemoryStream& Dest)
{
    std::lock_guard guard(EngineLock());
    const int engineRate = EngineRate();
    if (engineRate == 0 || Text.empty() || VoiceIndex < 0)
        return;
    const std::vector<const espeak_VOICE*> voices = Voices();
    if (static_cast<size_t>(VoiceIndex) >= voices.size())
        return;
    // The identifier (the voice file's name) is unique where display names are not.
    if (espeak_SetVoiceByName(voices[VoiceIndex]->identifier) != EE_OK)
        return;
    espeak_SetParameter(espeakRATE, espeakRATE_NORMAL + Rate, 0);
    std::vector<int16_t> samples;
    const espeak_ERROR result =
        espeak_Synth(Text.c_str(), Text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, &samples);
    if (result != EE_OK || samples.empty())
        return;
    const std::vector<int16_t> call = TResampler::Convert(samples.data(), samples.size(), engineRate, kCallRate);
    std::vector<uint8_t> bytes(call.size() * 2);
    PutSamples(bytes.data(), call.data(), call.size());
    Dest.Append(bytes.data(), bytes.size());
}

std::vector<std::string> SpeechVoices()
{
    std::lock_guard guard(EngineLock());
    std::vector<std::string> names;
    if (EngineRate() == 0)
        return names;
    for (const espeak_VOICE* v : Voices())
        names.emplace_back(v->name != nullptr ? v->name : "");
    return names;
}

}  // namespace quorel
