// Speech synthesis into call-format audio (espeak-ng): the source of spoken clips.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "media/memstream.h"

namespace quorel {

// Appends Text spoken by voice VoiceIndex of the engine's voice list at Rate (0 is the
// normal rate; other values add words per minute) to Dest as 8 kHz 16-bit mono PCM.
// Any failure of the engine, an unknown voice included, ends the synthesis silently:
// Dest keeps what was appended, normally nothing.
void SpeakText(const std::string& Text, int32_t VoiceIndex, int32_t Rate, TMemoryStream& Dest);

// The names of the installed voices, in the order VoiceIndex counts them.
std::vector<std::string> SpeechVoices();

}  // namespace quorel
