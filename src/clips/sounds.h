// The program's built-in sounds, generated rather than stored: numbers 1 to 12 are the
// DTMF key tones played in band, 13 is the ring. Each is a complete WAV image.
#pragma once

#include <cstdint>
#include <vector>

namespace quorel {

constexpr int32_t kRingSound = 13;

// The WAV image of sound Number (1 to 13). Throws quorel::Error for any other number.
std::vector<uint8_t> SoundResource(int32_t Number);

// The sound number of a DTMF key ('0'-'9', '*', '#'); 0 when the key has no tone.
int32_t ToneSoundForKey(char Key);

}  // namespace quorel
