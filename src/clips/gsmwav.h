// GSM 06.10 in its WAV block form (65 bytes per 320 samples, format tag 49): decoding,
// encoding and the 48-byte header of the GSM WAV files the stack writes.
#pragma once

#include <cstddef>

#include "media/memstream.h"

namespace quorel {

constexpr size_t kGsmBlockBytes = 65;
constexpr size_t kGsmBlockSamples = 320;
constexpr size_t kGsmBlockPcmBytes = kGsmBlockSamples * 2;
constexpr size_t kGsmWavHeaderBytes = 48;

// Whole 65-byte blocks of Source become 640 bytes of 8 kHz 16-bit PCM each, appended to
// Dest; decoding stops at a short last block. Both positions end at 0.
void GsmToPcm(TMemoryStream& Source, TMemoryStream& Dest);
// Whole 640-byte pieces of 8 kHz 16-bit PCM become one block each; a short tail is dropped.
void PcmToGsm(TMemoryStream& Source, TMemoryStream& Dest);
// Writes the GSM WAV header for the blocks in Gsm, then the blocks.
void WriteGsmWav(TMemoryStream& Gsm, TMemoryStream& Dest);

}  // namespace quorel
