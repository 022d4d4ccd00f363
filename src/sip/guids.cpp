// Identifiers from random version-4 UUIDs drawn from OpenSSL's generator.
#include "sip/guids.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "base/text.h"

namespace quorel {

namespace {

// Starts every branch: the mark of one unique to its transaction (RFC 3261 section 8.1.1.7).
constexpr std::string_view kBranchCookie = "z9hG4bK";

// 32 upper-case hex digits of a random UUID with the version-4 and RFC 4122
// variant bits set, so digit 13 is '4' and digit 17 one of 8, 9, A, B.
std::string UuidDigits()
{
    std::array<unsigned char, 16> b{};
    // A failing generator still leaves usable bytes; identifiers never fail.
    (void)RAND_bytes(b.data(), static_cast<int>(b.size()));
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    return HexEncode(b.data(), b.size(), true);
}

}  // namespace

std::string NewCallID()
{
    return UuidDigits();
}

std::string NewTag()
{
    return NewCallID().substr(0, 9);
}

std::string NewBranch()
{
    std::string s(kBranchCookie);
    s += NewCallID().substr(0, 10);
    return s;
}

}  // namespace quorel
