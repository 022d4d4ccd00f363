// Helpers of the audio tests (codecs, devices and clips): scratch files, sox, call-format
// WAV images, tones, and measuring what a stretch of samples holds.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "media/byteorder.h"
#include "media/codecs.h"
#include "media/memstream.h"
#include "media/wavheader.h"
#include "support/audiosignal.h"

namespace quorel::test {

// An RTP packet as a peer sends it.
inline std::string Rtp(uint8_t PayloadType, uint16_t SeqNo, uint32_t TimeStamp, uint32_t SSRC,
                       const std::string& Payload)
{
    std::string p(12, '\0');
    auto* b = reinterpret_cast<uint8_t*>(p.data());
    b[0] = 0x80;
    b[1] = PayloadType;
    PutBe16(b + 2, SeqNo);
    PutBe32(b + 4, TimeStamp);
    PutBe32(b + 8, SSRC);
    return p + Payload;
}

// A fresh path in the test's scratch folder.
inline std::string ScratchPath(const std::string& name)
{
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string test = std::string(info->test_suite_name()) + "_" + info->name();
    std::replace(test.begin(), test.end(), '/', '_');  // parameterised tests
    const std::string path = testing::TempDir() + "quorel_" + test + "_" + name;
    std::remove(path.c_str());  // left from an earlier run
    return path;
}

// Runs sox with Args; the test fails when sox does.
inline void Sox(const std::string& args)
{
    const std::string command = "sox " + args + " 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// What `sox --i Option` tells of the file at Path (e.g. "-e" the encoding), without the
// line end; empty when sox cannot read it.
inline std::string SoxInfo(const std::string& option, const std::string& path)
{
    const std::string command = "sox --i " + option + " '" + path + "' 2>/dev/null";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, pipe) != nullptr)
            out += buf;
        pclose(pipe);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

inline std::vector<uint8_t> ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<int16_t> Samples(const uint8_t* bytes, size_t size)
{
    std::vector<int16_t> samples(size / 2);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(GetLe16(bytes + 2 * i));
    return samples;
}

// The samples a playback device has written to the WAV file Path so far; none while the
// file has no header yet.
inline std::vector<int16_t> PlayedSamples(const std::string& path)
{
    TMemoryStream file(ReadBytes(path));
    const TWavHeader h = ParseWavHeader(file);
    if (h.FormatTag == kNotWavFile)
        return {};
    return Samples(file.Data() + h.DataPosition, h.DataSize);
}

// A 16-bit mono PCM WAV image of Samples at Rate.
inline std::vector<uint8_t> CallWav(const std::vector<int16_t>& samples, uint32_t rate = 8000)
{
    std::vector<uint8_t> wav = MakePcmWavHeader(rate, static_cast<uint32_t>(samples.size() * 2));
    const size_t start = wav.size();
    wav.resize(start + samples.size() * 2);
    PutSamples(wav.data() + start, samples.data(), samples.size());
    return wav;
}

// Count samples of a sine tone of Hz at Rate samples/s with peak Amplitude.
inline std::vector<int16_t> Tone(double Hz, double Amplitude, size_t Count, double Rate = 8000)
{
    std::vector<int16_t> s(Count);
    for (size_t i = 0; i < Count; ++i)
        s[i] = static_cast<int16_t>(Amplitude * std::sin(2 * M_PI * Hz * static_cast<double>(i) / Rate));
    return s;
}

// The frequency of a steady tone, from the zero crossings of the samples between First
// and Last (which keep clear of the filters' edges).
inline double ToneFrequency(const std::vector<int16_t>& s, size_t first, size_t last, double rate)
{
    size_t crossings = 0;
    for (size_t i = first + 1; i < last && i < s.size(); ++i)
        if ((s[i - 1] < 0) != (s[i] < 0))
            ++crossings;
    return static_cast<double>(crossings) / 2.0 / (static_cast<double>(last - first) / rate);
}

// The power of frequency f in the samples (Goertzel), normalised by their number.
inline double Power(const std::vector<int16_t>& s, size_t first, size_t count, double f, double rate)
{
    const double k = 2 * std::cos(2 * M_PI * f / rate);
    double s1 = 0, s2 = 0;
    for (size_t i = first; i < first + count && i < s.size(); ++i) {
        const double s0 = s[i] + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return (s1 * s1 + s2 * s2 - k * s1 * s2) / static_cast<double>(count * count);
}

inline double Rms(const std::vector<int16_t>& s, size_t first, size_t last)
{
    double sum = 0;
    for (size_t i = first; i < last; ++i)
        sum += static_cast<double>(s[i]) * s[i];
    return std::sqrt(sum / static_cast<double>(last - first));
}

// RoundTrip (audiosignal.h) that fails the test when the codec fails on a frame.
inline std::vector<int16_t> Transcode(IAudioCodec& codec, const std::vector<int16_t>& input,
                                      std::vector<std::vector<uint8_t>>* payloads = nullptr)
{
    std::vector<int16_t> output = RoundTrip(codec, input, payloads);
    EXPECT_EQ(output.size(), input.size() / kCodecFrameSamples * kCodecFrameSamples) << "the codec failed on a frame";
    return output;
}

}  // namespace quorel::test
