// Talk-off of the in-band DTMF receiver: ten minutes of synthesised speech in several
// voices and speeds, passed through G.711 as a call would carry it, may give at most two
// false digits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "media/codecpcm.h"
#include "media/dtmftones.h"
#include "support/audio.h"
#include "support/talkoff.h"

namespace quorel {
namespace {

// Samples per second, used only to turn a sample offset into seconds in the report.
constexpr size_t kRate = 8000;

TEST(DtmfTalkOff, TenMinutesOfSpeechThroughG711GiveAtMostTwoDigits)
{
    const std::vector<int16_t> speech = test::TalkOffSpeech(testing::TempDir());
    ASSERT_EQ(speech.size(), test::kTalkOffSamples);
    const double rms = test::Rms(speech, 0, speech.size());
    // Near-silent input would trivially yield zero digits, so the run would prove nothing.
    ASSERT_GT(rms, 1000) << "the speech is nearly silent";
    const struct {
        const char* Name;
        IAudioCodecPtr Codec;
        // 2.8 is about 9 dB because 20·log10(2.8) ≈ 8.9.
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
        // A fresh receiver per case keeps detector state from one codec out of the next.
        TDtmfToneReceiver receiver;
        std::ostringstream found;
        int32_t falseDigits = 0;
        // Only whole frames are fed, so a trailing partial frame is dropped.
        for (size_t at = 0; at + kCodecFrameSamples <= line.size(); at += kCodecFrameSamples) {
            for (char digit : receiver.Receive(line.data() + at, kCodecFrameSamples)) {
                // The speech holds no DTMF, so every digit returned counts as false.
                ++falseDigits;
                // Frame start over the rate gives seconds, e.g. offset 16000 reads 2 s.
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
