// Arbitrary bytes as a WAV file: header parsing, conversion to the call and ring formats
// and GSM decoding must neither crash nor allocate beyond what the input justifies.
#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "clips/gsmwav.h"
#include "clips/wavconvert.h"
#include "media/wavheader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace quorel;
    TMemoryStream source(data, size);
    const TWavHeader h = ParseWavHeader(source);
    if (h.DataPosition + h.DataSize > size)
        __builtin_trap();  // the data chunk must lie inside the input
    // To the call's rate or the ring tone's, by the input's last bit: designing the
    // resampler's filter is most of an input's time, and one conversion reaches what two do.
    {
        const uint32_t rate = size > 0 && (data[size - 1] & 1) ? 22050u : 8000u;
        TMemoryStream pcm;
        try {
            ConvertToPcm(source, pcm, 16, rate);
        } catch (const Error&) {
            // refused with a reason: fine
        }
    }
    TMemoryStream pcm;
    GsmToPcm(source, pcm);
    return 0;
}
