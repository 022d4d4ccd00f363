// GSM 06.10 full-rate codec (payload type 3) on libgsm.
//
// Each 20 ms frame is coded on its own into the 33-byte RTP frame (signature nibble 0xD),
// so no frame of delay is added in either direction. Encoder and decoder are separate
// library states, one per direction.
#pragma once

#include <memory>

#include "media/codecs.h"

struct gsm_state;

namespace quorel {

// Owns one libgsm coder state.
struct TGsmDeleter {
    void operator()(gsm_state* State) const;
};
using TGsmHandle = std::unique_ptr<gsm_state, TGsmDeleter>;

class TCodecGSM : public IAudioCodec {
public:
    static constexpr int32_t kPayloadType = 3;
    static constexpr int32_t kGsmFrameBytes = 33;

    TCodecGSM();

    int32_t GetFrameSize() override { return kCodecFrameSamples; }
    int32_t GetPayloadType() override { return kPayloadType; }
    // Decodes every whole 33-byte frame of the payload, as many as fit into
    // kCodecMaxPcmBytes (three), 320 bytes each. A frame with a bad signature plays as
    // silence; a payload shorter than one frame gives one frame of silence.
    int32_t Decode(const uint8_t* Payload, int16_t* Pcm, int32_t Size) override;
    // Always 33 bytes.
    int32_t Encode(const int16_t* Pcm, uint8_t* Payload) override;

private:
    TGsmHandle FEncoder;
    TGsmHandle FDecoder;
};

}  // namespace quorel
