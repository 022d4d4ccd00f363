// Random identifiers for the wire: Call-IDs, From/To tags and Via branches.
//
// Each call draws a fresh random version-4 UUID and keeps some of its 32
// upper-case hexadecimal digits. Stateless and safe from any thread.
#pragma once

#include <string>

namespace quorel {

// The 32 digits of a new UUID, e.g. "3F2504E04F8941D39A0C0305E82C3301".
std::string NewCallID();
// The first 9 digits of a new NewCallID value.
std::string NewTag();
// "z9hG4bK" followed by the first 10 digits of a new NewCallID value.
std::string NewBranch();

}  // namespace quorel
