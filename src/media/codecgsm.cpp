// GSM 06.10 codec on libgsm.
#include "media/codecgsm.h"

#include <gsm.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace quorel {

namespace {

gsm_state* NewGsmState()
{
    // A failed create becomes bad_alloc, so a TCodecGSM never holds a null state.
    gsm_state* state = gsm_create();
    if (!state)
        throw std::bad_alloc();
    return state;
}

}  // namespace

void TGsmDeleter::operator()(gsm_state* State) const
{
    gsm_destroy(State);
}

TCodecGSM::TCodecGSM() : FEncoder(NewGsmState()), FDecoder(NewGsmState())
{
}

int32_t TCodecGSM::Decode(const uint8_t* Payload, int16_t* Pcm, int32_t Size)
{
    constexpr int32_t kMaxFrames = kCodecMaxPcmBytes / kCodecFrameBytes;
    // The frame count is whole 33-byte frames, limited to 1..kMaxFrames: Size 70 gives 2 frames
    // (640 bytes, with the 4 spare bytes ignored), and Size 10 gives 1.
    const int32_t frames = std::clamp(Size / kGsmFrameBytes, 1, kMaxFrames);
    for (int32_t f = 0; f < frames; ++f) {
        int16_t* out = Pcm + ptrdiff_t(f) * kCodecFrameSamples;
        // This is reached only when the payload is shorter than one frame; the result is one frame
        // of silence.
        if (Size < (f + 1) * kGsmFrameBytes) {
            std::memset(out, 0, kCodecFrameBytes);
            continue;
        }
        // The library takes a non-const frame but only reads it.
        gsm_byte frame[kGsmFrameBytes];
        std::memcpy(frame, Payload + ptrdiff_t(f) * kGsmFrameBytes, kGsmFrameBytes);
        // A nonzero result, which is a frame the library rejects, is output as silence instead.
        if (gsm_decode(FDecoder.get(), frame, out) != 0)
            std::memset(out, 0, kCodecFrameBytes);
    }
    return frames * kCodecFrameBytes;
}

int32_t TCodecGSM::Encode(const int16_t* Pcm, uint8_t* Payload)
{
    gsm_signal samples[kCodecFrameSamples];
    // Pcm must hold one full frame of kCodecFrameSamples samples.
    std::memcpy(samples, Pcm, sizeof samples);
    gsm_encode(FEncoder.get(), samples, Payload);
    return kGsmFrameBytes;
}

}  // namespace quorel
