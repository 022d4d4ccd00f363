// G.711 codecs: mu-law (payload type 0) and A-law (payload type 8).
//
// Both are stateless and table driven. A-law is quantised through mu-law in both
// directions: sent audio is first coded in mu-law and mapped to A-law, received A-law is
// mapped to mu-law and expanded, so A-law audio is heard at the nearest mu-law level.
#pragma once

#include "media/codecs.h"

namespace quorel {

class TCodecPCMU : public IAudioCodec {
public:
    static constexpr int32_t kPayloadType = 0;

    int32_t GetFrameSize() override { return kCodecFrameSamples; }
    int32_t GetPayloadType() override { return kPayloadType; }
    // One sample per payload byte; a payload longer than kCodecMaxPcmBytes / 2 bytes is
    // cut to that length.
    int32_t Decode(const uint8_t* Payload, int16_t* Pcm, int32_t Size) override;
    int32_t Encode(const int16_t* Pcm, uint8_t* Payload) override;
};

class TCodecPCMA : public IAudioCodec {
public:
    static constexpr int32_t kPayloadType = 8;

    int32_t GetFrameSize() override { return kCodecFrameSamples; }
    int32_t GetPayloadType() override { return kPayloadType; }
    // As TCodecPCMU::Decode.
    int32_t Decode(const uint8_t* Payload, int16_t* Pcm, int32_t Size) override;
    int32_t Encode(const int16_t* Pcm, uint8_t* Payload) override;
};

// Single-value conversions, for the codecs' tables and for other units that need one
// G.711 value (tone generation, tests).
uint8_t LinearToMuLaw(int16_t Sample);
int16_t MuLawToLinear(uint8_t Code);
uint8_t LinearToALaw(int16_t Sample);
int16_t ALawToLinear(uint8_t Code);

}  // namespace quorel
