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
    for (const uint32_t rate : {8000u, 22050u}) {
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
