// Conversion of a WAV image (any common coding, rate and channel count) into mono PCM at
// the rate and depth a caller plays: 8 kHz 16-bit for calls, 22050 Hz for the ring.
#pragma once

#include <cstdint>

#include "media/memstream.h"

namespace quorel {

// Appends the audio of the WAV image in Source to Dest as mono PCM of Bits (8 or 16) bits
// at Rate samples/s. A mono PCM source already in that form is copied byte for byte.
// Throws quorel::Error for a stream that is not a WAV file or uses a coding, sample size
// or rate that cannot be read. Both positions end at 0.
void ConvertToPcm(TMemoryStream& Source, TMemoryStream& Dest, uint16_t Bits, uint32_t Rate);

// The number of output samples for InSamples at InRate: half-second steps give whole
// output steps, the last partial step its proportion rounded half to even.
size_t ConvertedLength(size_t InSamples, uint32_t InRate, uint32_t OutRate);

}  // namespace quorel
