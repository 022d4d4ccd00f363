// WAV decoding: every coding is first brought to 16-bit mono samples at the source rate
// (channels averaged), then resampled and written in the target depth.
#include "clips/wavconvert.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/error.h"
#include "clips/gsmwav.h"
#include "media/audioframe.h"
#include "media/byteorder.h"
#include "media/codecpcm.h"
#include "media/resampler.h"
#include "media/wavheader.h"

namespace quorel {

namespace {

// Both the requested Rate and the source's own rate must be in this range. The lower bound also
// keeps the half-second steps in ConvertedLength above zero.
constexpr uint32_t kMinRate = 1000;
constexpr uint32_t kMaxRate = 768000;

// Full scale 1.0 maps to 32768 and is clamped to 32767, -1.0 gives -32768 and 0.5 gives 16384. NaN
// has no sample value and becomes silence.
int16_t FloatToSample(double v)
{
    if (std::isnan(v))
        return 0;
    return static_cast<int16_t>(std::lround(std::clamp(v * 32768.0, -32768.0, 32767.0)));
}

// One sample of Width bytes as 16-bit, for the given coding.
int16_t DecodeSample(const uint8_t* p, uint32_t tag, size_t width)
{
    switch (tag) {
    case kWaveFormatALaw: return ALawToLinear(p[0]);
    case kWaveFormatMuLaw: return MuLawToLinear(p[0]);
    case kWaveFormatFloat:
        // SampleWidth admits only 32- and 64-bit floats, so width is 4 or 8 here.
        if (width == 4) {
            float f;
            std::memcpy(&f, p, 4);
            return FloatToSample(f);
        } else {
            double d;
            std::memcpy(&d, p, 8);
            return FloatToSample(d);
        }
    // An 8-bit byte 0 becomes -32768, 128 becomes 0 and 255 becomes 32512.
    default:
        // Integer PCM: 8-bit is unsigned, wider is signed; the top two bytes carry the value.
        if (width == 1)
            return static_cast<int16_t>((p[0] - 128) * 256);
        // Bytes are little-endian. For a 24-bit sample the low byte p[0] is dropped and p[1] and
        // p[2] form the value.
        return static_cast<int16_t>(p[width - 2] | (p[width - 1] << 8));
    }
}

size_t SampleWidth(const TWavHeader& h)
{
    // Bytes per sample, rounded up: a 12-bit sample takes 2 bytes.
    const size_t width = (h.BitsPerSample + 7u) / 8u;
    switch (h.FormatTag) {
    case kWaveFormatPcm:
        if (h.BitsPerSample >= 1 && width <= 4)
            return width;
        break;
    case kWaveFormatFloat:
        if (h.BitsPerSample == 32 || h.BitsPerSample == 64)
            return width;
        break;
    case kWaveFormatALaw:
    case kWaveFormatMuLaw:
        if (h.BitsPerSample == 8)
            return 1;
        break;
    // An unknown tag throws here. A known tag with an invalid size breaks out and throws the size
    // error below.
    default: throw Error("Unsupported WAV audio format (format tag " + std::to_string(h.FormatTag) + ")");
    }
    throw Error("Unsupported WAV sample size (" + std::to_string(h.BitsPerSample) + " bits)");
}

std::vector<int16_t> DecodeToMono(const uint8_t* data, size_t size, const TWavHeader& h)
{
    const size_t width = SampleWidth(h);
    // A header that claims zero channels is read as mono.
    const size_t channels = h.Channels == 0 ? 1 : h.Channels;
    const size_t frameBytes = width * channels;
    // Only whole frames count: 10 bytes of 16-bit stereo (4-byte frames) give 2 samples, and the
    // last 2 bytes are ignored.
    std::vector<int16_t> out(size / frameBytes);
    for (size_t i = 0; i < out.size(); ++i) {
        const uint8_t* frame = data + i * frameBytes;
        int32_t sum = 0;
        for (size_t c = 0; c < channels; ++c)
            sum += DecodeSample(frame + c * width, h.FormatTag, width);
        // Integer division truncates toward zero, so channel values -3 and 0 average to -1.
        out[i] = static_cast<int16_t>(sum / static_cast<int32_t>(channels));
    }
    return out;
}

std::vector<int16_t> DecodeGsm(const uint8_t* data, size_t size)
{
    // GsmToPcm decodes the frames into a byte stream, which is then read back as 16-bit samples.
    // An odd trailing byte is dropped.
    TMemoryStream gsm(data, size);
    TMemoryStream pcm;
    GsmToPcm(gsm, pcm);
    std::vector<int16_t> out(pcm.Size() / 2);
    GetSamples(out.data(), pcm.Data(), out.size());
    return out;
}

void WriteSamples(const std::vector<int16_t>& samples, TMemoryStream& dest, uint16_t bits)
{
    std::vector<uint8_t> bytes(samples.size() * (bits / 8));
    // 8-bit output is the high byte with its sign bit flipped: -32768 becomes 0, 0 becomes 128 and
    // 32767 becomes 255. ConvertToPcm lets only 8 or 16 bits reach here.
    if (bits == 16)
        PutSamples(bytes.data(), samples.data(), samples.size());
    else
        for (size_t i = 0; i < samples.size(); ++i)
            bytes[i] = static_cast<uint8_t>((static_cast<uint16_t>(samples[i]) >> 8) ^ 0x80);  // unsigned
    dest.Append(bytes.data(), bytes.size());
}

}  // namespace

size_t ConvertedLength(size_t InSamples, uint32_t InRate, uint32_t OutRate)
{
    // Example: 12000 samples from 22050 Hz to 8000 Hz. The steps are 11025 and 4000, giving one
    // whole step with 975 samples left over. 975 * 4000 / 11025 = 353.74 rounds to 354, so the
    // result is 4354.
    const size_t inStep = InRate / 2;
    const size_t outStep = OutRate / 2;
    const size_t whole = InSamples / inStep;
    const double part =
        static_cast<double>(outStep) / static_cast<double>(inStep) * static_cast<double>(InSamples % inStep);
    return whole * outStep + static_cast<size_t>(std::nearbyint(part));  // default rounding: half to even
}

void ConvertToPcm(TMemoryStream& Source, TMemoryStream& Dest, uint16_t Bits, uint32_t Rate)
{
    if (Bits != 8 && Bits != 16)
        throw Error("Unsupported WAV sample size (" + std::to_string(Bits) + " bits)");
    if (Rate < kMinRate || Rate > kMaxRate)
        throw Error("Unsupported WAV sample rate (" + std::to_string(Rate) + " Hz)");
    const TWavHeader h = ParseWavHeader(Source);
    Source.Seek(0);
    if (h.FormatTag == kNotWavFile)
        throw Error("Not a WAV file");
    if (!h.HasFormat)
        throw Error("WAV file has no format chunk");
    const uint8_t* data = Source.Data() + h.DataPosition;
    const bool gsm = h.FormatTag == kWaveFormatGsm610;
    // GSM 06.10 is decoded at kCallRate, whatever rate the header gives.
    const uint32_t rate = gsm ? kCallRate : h.SampleRate;
    if (rate < kMinRate || rate > kMaxRate)
        throw Error("Unsupported WAV sample rate (" + std::to_string(h.SampleRate) + " Hz)");

    // PCM with zero or one channel, already at the requested depth and rate, is copied unchanged.
    // Everything else is decoded to 16-bit mono first.
    if (h.FormatTag == kWaveFormatPcm && h.Channels <= 1 && h.BitsPerSample == Bits && rate == Rate) {
        Dest.Append(data, h.DataSize);
    } else {
        std::vector<int16_t> samples = gsm ? DecodeGsm(data, h.DataSize) : DecodeToMono(data, h.DataSize, h);
        if (rate != Rate && !samples.empty()) {
            const size_t length = ConvertedLength(samples.size(), rate, Rate);
            samples = TResampler::Convert(samples.data(), samples.size(), rate, Rate);
            // The length comes from ConvertedLength, not from the resampler, so the output is
            // padded with zeros or cut to that count.
            samples.resize(length, 0);
        }
        WriteSamples(samples, Dest, Bits);
    }
    Source.Seek(0);
    Dest.Seek(0);
}

}  // namespace quorel
