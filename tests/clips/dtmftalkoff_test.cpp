// Talk-off of the in-band DTMF receiver: ten minutes of synthesised speech in several
// voices and speeds, passed through G.711 as a call would carry it, may give at most two
// false digits. The speech is made once and kept in the scratch folder for later runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "clips/audiotest.h"
#include "clips/text2speech.h"
#include "media/codecpcm.h"
#include "media/dtmftones.h"
#include "media/memstream.h"

namespace quorel {
namespace {

constexpr size_t kRate = 8000;
constexpr size_t kSpeechSamples = 10 * 60 * kRate;

// Sentences that speak digits, letters and numbers, the words most likely to sound like
// keys, between paragraphs of ordinary prose.
const char* const kNumberTalk[] = {
    "Please call me back on zero one two three, four five six, seven eight nine.",
    "The code is A, B, C, D, then star and hash. Press one for sales and two for support.",
    "Flight four hundred and seventy two leaves at nine fifteen from gate thirty eight.",
    "My account number is five five five, eight one nine two, and the pin is six six four.",
    "Hello? Hello! Can you hear me? Mmm, yes, oh, uh-huh, wheee, oooh, la la la la.",
};

// Prose from a text every Debian system carries.
std::vector<std::string> Paragraphs()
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

// Voices of several languages and both sexes where the engine has them.
std::vector<int32_t> SpeakingVoices()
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

std::vector<int16_t> Speech()
{
    const std::string cache = testing::TempDir() + "quorel_dtmf_talkoff_speech_v1.pcm";
    std::vector<uint8_t> bytes = test::ReadBytes(cache);
    if (bytes.size() == kSpeechSamples * 2)
        return test::Samples(bytes.data(), bytes.size());

    const std::vector<std::string> paragraphs = Paragraphs();
    const std::vector<int32_t> voices = SpeakingVoices();
    EXPECT_GT(paragraphs.size(), 50u);
    EXPECT_FALSE(voices.empty());
    if (paragraphs.empty() || voices.empty())
        return {};
    const int32_t rates[] = {0, 60, -40, 120, 30};
    TMemoryStream speech;
    for (size_t n = 0; speech.Size() < kSpeechSamples * 2; ++n) {
        const std::string text = n % 4 == 3 ? kNumberTalk[n / 4 % std::size(kNumberTalk)] : paragraphs[n % paragraphs.size()];
        SpeakText(text, voices[n % voices.size()], rates[n % std::size(rates)], speech);
        if (n > 20 && speech.Size() == 0)
            break;  // the engine says nothing
    }
    bytes.assign(speech.Data(), speech.Data() + std::min(speech.Size(), kSpeechSamples * 2));
    if (bytes.size() == kSpeechSamples * 2) {
        const std::string part = cache + ".part";
        test::WriteBytes(part, bytes);
        std::rename(part.c_str(), cache.c_str());
    }
    return test::Samples(bytes.data(), bytes.size());
}

TEST(DtmfTalkOff, TenMinutesOfSpeechThroughG711GiveAtMostTwoDigits)
{
    const std::vector<int16_t> speech = Speech();
    ASSERT_EQ(speech.size(), kSpeechSamples);
    const double rms = test::Rms(speech, 0, speech.size());
    ASSERT_GT(rms, 1000) << "the speech is nearly silent";
    const struct {
        const char* Name;
        IAudioCodecPtr Codec;
        double Gain;
    } cases[] = {
        {"PCMU", std::make_shared<TCodecPCMU>(), 1},
        {"PCMA", std::make_shared<TCodecPCMA>(), 1},
        {"PCMU, 9 dB louder", std::make_shared<TCodecPCMU>(), 2.8},
    };
    for (const auto& c : cases) {
        std::vector<int16_t> input(speech.size());
        for (size_t i = 0; i < speech.size(); ++i)
            input[i] = static_cast<int16_t>(std::clamp(std::lround(speech[i] * c.Gain), -32768L, 32767L));
        const std::vector<int16_t> line = test::Transcode(*c.Codec, input);
        TDtmfToneReceiver receiver;
        std::ostringstream found;
        int32_t falseDigits = 0;
        for (size_t at = 0; at + kCodecFrameSamples <= line.size(); at += kCodecFrameSamples) {
            for (char digit : receiver.Receive(line.data() + at, kCodecFrameSamples)) {
                ++falseDigits;
                found << " " << digit << " at " << static_cast<double>(at) / kRate << " s";
            }
        }
        std::cout << "talk-off through " << c.Name << ": " << falseDigits << " false digits in 10 minutes of speech"
                  << " (speech RMS " << rms * c.Gain << ")" << found.str() << "\n";
        EXPECT_LE(falseDigits, 2) << c.Name << ":" << found.str();
    }
}

}  // namespace
}  // namespace quorel
