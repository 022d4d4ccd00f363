// The settings both phones start from, the window and the command-line phone alike, until
// the settings file or the command line names others.
#pragma once

#include <cstdint>

namespace quorel {

// Lines of a phone: one call each; a caller beyond them hears busy without a ring.
inline constexpr int32_t kLineCount = 6;

inline constexpr int32_t kDefaultSipPort = 5075;
inline constexpr int32_t kDefaultRtpPortMin = 22000;
inline constexpr int32_t kDefaultRtpPortMax = 24000;

// The registration interval the phones ask their registrar for.
inline constexpr int32_t kRegistrationExpires = 3000;

// The level under which incoming audio counts as silence, and how long it must last before
// it is reported.
inline constexpr int32_t kDefaultSilenceThreshold = 500;
inline constexpr int32_t kDefaultSilenceTimeoutMs = 5000;

}  // namespace quorel
