// Arbitrary audio into the in-band DTMF receiver. The first two bytes choose how the
// samples are cut into pieces; the rest are 16-bit little-endian samples. Beyond the
// sanitizers' checks: only key characters come out, never more than one key press per
// two blocks, and the digits depend neither on how the audio was cut up nor on what the
// receiver heard before its reset.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "media/byteorder.h"
#include "media/dtmftones.h"

namespace {

using namespace quorel;

void Check(bool Condition)
{
    if (!Condition)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    if (Size < 2)
        return 0;
    const size_t firstPiece = Data[0] % 200 + 1, piece = Data[1] % 200 + 1;
    std::vector<int16_t> samples((Size - 2) / 2);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(GetLe16(Data + 2 + 2 * i));

    TDtmfToneReceiver receiver;
    const std::string expected = receiver.Receive(samples.data(), samples.size());
    Check(expected.find_first_not_of("0123456789*#ABCD") == std::string::npos);
    Check(expected.size() <= samples.size() / (2 * TDtmfToneReceiver::kBlockSamples));

    // After a reset the receiver hears the same audio the same way again, however it is
    // cut up (one pass checks both: the filters run per sample, and each pass costs the
    // same as the first).
    receiver.Reset();
    std::string digits;
    size_t at = 0, next = firstPiece;
    while (at < samples.size()) {
        const size_t n = std::min(next, samples.size() - at);
        digits += receiver.Receive(samples.data() + at, n);
        at += n;
        next = piece;
    }
    Check(digits == expected);
    return 0;
}
