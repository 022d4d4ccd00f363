// The audio frame every part of the stack works on: 20 ms of 16-bit signed mono PCM at the
// call rate, 160 samples, 320 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorel {

inline constexpr uint32_t kCallRate = 8000;  // samples per second
inline constexpr size_t kFrameSamples = 160;

}  // namespace quorel
