// Ten minutes of synthesised speech for talk-off measurements of DTMF receivers: prose and
// spoken numbers in several voices and speeds, in call format. Made once and kept in a
// cache folder, since the tests run several times (plain and under sanitizers). Shared by
// the receiver's tests and its benchmark; no test framework here.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "clips/text2speech.h"
#include "media/byteorder.h"
#include "media/memstream.h"

namespace quorel::test {

inline constexpr size_t kTalkOffSamples = 10 * 60 * 8000;

// Prose from a text every Debian system carries, one paragraph a string.
inline std::vector<std::string> TalkOffParagraphs()
{
    std::ifstream in("/usr/share/common-licenses/GPL-3");
    std::vector<std::string> paragraphs;
    std::string line, paragraph;
    while (std::getline(in, line)) {
        if (line.find_first_not_of(" \t") == std::string::npos) {
            if (paragraph.size() > 40)
                paragraphs.push_back(paragraph);
            paragraph.clear();
        } else {
            paragraph += line + " ";
        }
    }
    if (paragraph.size() > 40)
        paragraphs.push_back(paragraph);
    return paragraphs;
}

// Voices of several languages, two of each where the engine has them.
inline std::vector<int32_t> TalkOffVoices()
{
    const std::vector<std::string> names = SpeechVoices();
    std::vector<int32_t> chosen;
    for (const char* wanted : {"English", "German", "French", "Spanish", "Italian", "Polish", "Swedish", "Dutch"}) {
        int32_t taken = 0;
        for (size_t i = 0; i < names.size() && taken < 2; ++i) {
            if (names[i].rfind(wanted, 0) == 0) {
                chosen.push_back(static_cast<int32_t>(i));
                ++taken;
            }
        }
    }
    return chosen;
}

// kTalkOffSamples samples of speech, or fewer when the speech engine or the text is
// missing. CacheDir ends with a slash.
inline std::vector<int16_t> TalkOffSpeech(const std::string& cacheDir)
{
    // Sentences that speak digits, letters and numbers, the words most likely to sound
    // like keys, between paragraphs of ordinary prose.
    static const char* const numberTalk[] = {
        "Please call me back on zero one two three, four five six, seven eight nine.",
        "The code is A, B, C, D, then star and hash. Press one for sales and two for support.",
        "Flight four hundred and seventy two leaves at nine fifteen from gate thirty eight.",
        "My account number is five five five, eight one nine two, and the pin is six six four.",
        "Hello? Hello! Can you hear me? Mmm, yes, oh, uh-huh, wheee, oooh, la la la la.",
    };
    const std::string cache = cacheDir + "quorel_dtmf_talkoff_speech_v1.pcm";
    std::vector<int16_t> samples(kTalkOffSamples);
    std::ifstream in(cache, std::ios::binary);
    if (in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2)))
        return samples;

    const std::vector<std::string> paragraphs = TalkOffParagraphs();
    const std::vector<int32_t> voices = TalkOffVoices();
    if (paragraphs.empty() || voices.empty())
        return {};
    const int32_t rates[] = {0, 60, -40, 120, 30};
    TMemoryStream speech;
    for (size_t n = 0; speech.Size() < kTalkOffSamples * 2; ++n) {
        const std::string text =
            n % 4 == 3 ? numberTalk[n / 4 % std::size(numberTalk)] : paragraphs[n % paragraphs.size()];
        SpeakText(text, voices[n % voices.size()], rates[n % std::size(rates)], speech);
        if (n > 20 && speech.Size() == 0)
            return {};  // the engine says nothing
    }
    for (size_t i = 0; i < kTalkOffSamples; ++i)
        samples[i] = static_cast<int16_t>(GetLe16(speech.Data() + 2 * i));
    // The cache holds the samples as this machine keeps them.
    const std::string part = cache + ".part";
    std::ofstream(part, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
    std::rename(part.c_str(), cache.c_str());
    return samples;
}

}  // namespace quorel::test
