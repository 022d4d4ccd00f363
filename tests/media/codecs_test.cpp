// The codec registry: built-in registration order, replacing a factory, unknown payload
// types, and the run-time binding of the Speex library.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "media/codecs.h"
#include "media/codecspeex.h"

namespace quorel {
namespace {

// The shared-library name handed to the run-time Speex loader. The tests that expect payload type
// 110 depend on this file loading.
const char* const kSpeexLibrary = "libspeex.so.1";

// A codec that only reports a payload type and which factory made it.
class TTaggedCodec : public IAudioCodec {
public:
    // Decode and Encode return 0 and never touch their buffers. Only the payload type and the tag
    // matter to the registry tests.
    TTaggedCodec(int32_t PayloadType, int32_t Tag) : FPayloadType(PayloadType), FTag(Tag) {}
    int32_t GetFrameSize() override { return kCodecFrameSamples; }
    int32_t GetPayloadType() override { return FPayloadType; }
    int32_t Decode(const uint8_t*, int16_t*, int32_t) override { return 0; }
    int32_t Encode(const int16_t*, uint8_t*) override { return 0; }
    int32_t Tag() const { return FTag; }

private:
    int32_t FPayloadType;
    int32_t FTag;
};

// The lambda copies both values, so each call of the factory builds a new codec with the same tag.
// The tag shows which registration served a request.
TCodecFactory TaggedFactory(int32_t PayloadType, int32_t Tag)
{
    return [=] { return std::make_shared<TTaggedCodec>(PayloadType, Tag); };
}

// Returns -1 for any codec that is not a TTaggedCodec, including a null one.
int32_t TagOf(const IAudioCodecPtr& Codec)
{
    auto* tagged = dynamic_cast<TTaggedCodec*>(Codec.get());
    return tagged ? tagged->Tag() : -1;
}

// When the library is found, Speex's 110 comes first, then 3, 8 and 0. When the name does not
// load, 110 is dropped without an error and CreateCodec leaves the pointer null.
TEST(CodecRegistry, BuiltinsRegisterInOrderSpeexFirstWhenItLoads)
{
    TCodecRegistry withSpeex;
    RegisterBuiltinCodecs(withSpeex, kSpeexLibrary);
    EXPECT_EQ(withSpeex.GetPayloadTypes(), (std::vector<int32_t>{110, 3, 8, 0}));

    TCodecRegistry withoutSpeex;
    RegisterBuiltinCodecs(withoutSpeex, "libquorel-no-such-speex.so.1");
    EXPECT_EQ(withoutSpeex.GetPayloadTypes(), (std::vector<int32_t>{3, 8, 0}));
    EXPECT_FALSE(withoutSpeex.IsCodecRegistered(110));
    IAudioCodecPtr codec;
    EXPECT_FALSE(withoutSpeex.CreateCodec(110, codec));
    EXPECT_EQ(codec, nullptr);
}

TEST(CodecRegistry, ProcessRegistryCreatesFreshBuiltinCodecs)
{
    EXPECT_EQ(CodecRegistry().GetPayloadTypes(), (std::vector<int32_t>{110, 3, 8, 0}));
    for (int32_t type : {110, 3, 8, 0}) {
        EXPECT_TRUE(IsCodecRegistered(type)) << type;
        IAudioCodecPtr first, second;
        ASSERT_TRUE(CreateCodec(type, first)) << type;
        ASSERT_TRUE(CreateCodec(type, second)) << type;
        ASSERT_NE(first, nullptr);
        EXPECT_NE(first, second) << "each call needs its own instance";
        EXPECT_EQ(first->GetPayloadType(), type);
        EXPECT_EQ(first->GetFrameSize(), 160);
    }
    for (int32_t type : {-1, 1, 18, 101, 111, 256})
        EXPECT_FALSE(IsCodecRegistered(type)) << type;
}

// Registering 8 again keeps its first slot, so the order stays 3, 8, 0 rather than 3, 0, 8, but
// later requests use the tag-3 factory.
TEST(CodecRegistry, SecondFactoryReplacesFirstInPlace)
{
    TCodecRegistry registry;
    registry.RegisterCodec(TaggedFactory(3, 1), 3);
    registry.RegisterCodec(TaggedFactory(8, 2), 8);
    registry.RegisterCodec(TaggedFactory(8, 3), 8);
    registry.RegisterCodec(TaggedFactory(0, 4), 0);
    EXPECT_EQ(registry.GetPayloadTypes(), (std::vector<int32_t>{3, 8, 0}));

    IAudioCodecPtr codec;
    ASSERT_TRUE(registry.CreateCodec(8, codec));
    EXPECT_EQ(TagOf(codec), 3);
    ASSERT_TRUE(registry.CreateCodec(3, codec));
    EXPECT_EQ(TagOf(codec), 1);
}

// A failed CreateCodec leaves the out pointer as it was, both in an empty registry and in one that
// lacks only the requested type.
TEST(CodecRegistry, UnknownPayloadTypeLeavesCodecUntouched)
{
    TCodecRegistry registry;
    IAudioCodecPtr codec = std::make_shared<TTaggedCodec>(0, 7);
    const IAudioCodecPtr before = codec;
    EXPECT_FALSE(registry.CreateCodec(0, codec));
    registry.RegisterCodec(TaggedFactory(0, 8), 0);
    EXPECT_FALSE(registry.CreateCodec(8, codec));
    EXPECT_EQ(codec, before);
}

TEST(CodecRegistry, FactoryMayUseTheRegistry)
{
    // Factories run outside the registry's lock.
    TCodecRegistry registry;
    registry.RegisterCodec(TaggedFactory(0, 1), 0);
    // The factory for 96 calls back into the same registry while it is running. The codec it
    // returns carries tag 1, made by the factory for 0.
    registry.RegisterCodec(
        [&registry] {
            IAudioCodecPtr inner;
            registry.CreateCodec(0, inner);
            return inner;
        },
        96);
    IAudioCodecPtr codec;
    ASSERT_TRUE(registry.CreateCodec(96, codec));
    EXPECT_EQ(TagOf(codec), 1);
}

TEST(SpeexLibrary, LoadsOnlyWithEveryEntryPoint)
{
    // Load returns null both for a missing file and for a library that loads but lacks the entry
    // points.
    EXPECT_NE(TSpeexLibrary::Load(kSpeexLibrary), nullptr);
    EXPECT_EQ(TSpeexLibrary::Load("libquorel-no-such-speex.so.1"), nullptr);
    // A real library without the entry points.
    EXPECT_EQ(TSpeexLibrary::Load("libgsm.so.1"), nullptr);
}

TEST(SpeexLibrary, CodecKeepsLibraryLoaded)
{
    // The codec receives the loader's pointer directly. 320 bytes from Decode means one full
    // 160-sample frame.
    IAudioCodecPtr codec = std::make_shared<TCodecSpeex>(TSpeexLibrary::Load(kSpeexLibrary));
    // The loader's reference is gone; the codec still works and is destroyed safely.
    std::vector<int16_t> pcm(kCodecMaxPcmBytes / 2, 0);
    std::vector<uint8_t> payload(kCodecMaxPayloadBytes);
    const int32_t n = codec->Encode(pcm.data(), payload.data());
    EXPECT_GT(n, 0);
    EXPECT_EQ(codec->Decode(payload.data(), pcm.data(), n), 320);
    codec.reset();
}

// Encode runs on the capture thread and Decode on the receive thread of the same call:
// each direction must give exactly what it gives alone.
TEST(CodecThreads, EncodeAndDecodeOfOneInstanceDoNotInterfere)
{
    constexpr int32_t kFrames = 100;
    std::vector<int16_t> input(kFrames * kCodecFrameSamples);
    for (size_t i = 0; i < input.size(); ++i) {
        const double x = static_cast<double>(i);
        input[i] = static_cast<int16_t>(9000 * std::sin(x * 0.2) + 3000 * std::sin(x * 0.031));
    }

    for (int32_t type : {110, 3, 8, 0}) {
        // Single-threaded reference: payloads from one instance, decoded by another.
        IAudioCodecPtr refEncoder, refDecoder, shared;
        ASSERT_TRUE(CreateCodec(type, refEncoder));
        ASSERT_TRUE(CreateCodec(type, refDecoder));
        ASSERT_TRUE(CreateCodec(type, shared));
        std::vector<std::vector<uint8_t>> payloads;
        std::vector<std::vector<int16_t>> expected;
        for (int32_t f = 0; f < kFrames; ++f) {
            std::vector<uint8_t> payload(kCodecMaxPayloadBytes);
            // The payload is cut to the byte count that Encode returned.
            payload.resize(refEncoder->Encode(input.data() + f * kCodecFrameSamples, payload.data()));
            std::vector<int16_t> pcm(kCodecMaxPcmBytes / 2);
            // Decode returns bytes, so halving gives the sample count.
            pcm.resize(refDecoder->Decode(payload.data(), pcm.data(), static_cast<int32_t>(payload.size())) / 2);
            payloads.push_back(std::move(payload));
            expected.push_back(std::move(pcm));
        }

        // Both outer vectors are sized before the threads start. Each thread writes only its own
        // vector, so neither reallocates under the other.
        std::vector<std::vector<uint8_t>> encoded(kFrames);
        std::vector<std::vector<int16_t>> decoded(kFrames);
        std::thread capture([&] {
            for (int32_t f = 0; f < kFrames; ++f) {
                encoded[f].resize(kCodecMaxPayloadBytes);
                encoded[f].resize(shared->Encode(input.data() + f * kCodecFrameSamples, encoded[f].data()));
            }
        });
        std::thread receive([&] {
            for (int32_t f = 0; f < kFrames; ++f) {
                decoded[f].resize(kCodecMaxPcmBytes / 2);
                decoded[f].resize(
                    shared->Decode(payloads[f].data(), decoded[f].data(), static_cast<int32_t>(payloads[f].size())) /
                    2);
            }
        });
        capture.join();
        receive.join();
        // Equality in both directions means encoding and decoding on the shared instance did not
        // disturb each other.
        EXPECT_EQ(encoded, payloads) << "payload type " << type;
        EXPECT_EQ(decoded, expected) << "payload type " << type;
    }
}

}  // namespace
}  // namespace quorel
