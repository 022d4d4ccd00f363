/*
 * Tests three text helpers: strict parsing of 32-bit integers, prefix matching that folds only
 * ASCII letter case, and hex encoding of a byte buffer.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorel {
namespace {

// Only an optional single sign followed by decimal digits parses, with leading zeros allowed;
// spaces, trailing text and a hex prefix are refused, as are values one past either end of the
// range.
TEST(ParseInt32, TakesOneSignAndDigitsWithinRangeOnly)
{
    const struct {
        std::string_view Text;
        std::optional<int32_t> Value;
    } cases[] = {
        {"0", 0},
        {"5060", 5060},
        {"+5060", 5060},
        {"-1", -1},
        {"007", 7},
        {"2147483647", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-5", std::nullopt},
        {"--5", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"12ab", std::nullopt},
        {"0x10", std::nullopt},
    };
    // The text is quoted in the failure message so the leading and trailing space cases can be
    // told apart.
    for (const auto& c : cases)
        EXPECT_EQ(ParseInt32(c.Text), c.Value) << '"' << c.Text << '"';
}

TEST(StartsWithFolded, IgnoresTheCaseOfLettersOnly)
{
    EXPECT_TRUE(StartsWithFolded("Contact: <sip:a@b>", "contact:"));
    EXPECT_TRUE(StartsWithFolded("CALL-ID: x", "Call-ID:"));
    EXPECT_TRUE(StartsWithFolded("anything", ""));
    // A prefix longer than the text never matches, even where the shared characters agree.
    EXPECT_FALSE(StartsWithFolded("m", "m:"));
    EXPECT_FALSE(StartsWithFolded("via: x", "v:"));
    // Only ASCII letters fold: '@' (0x40) and '`' (0x60) stay apart, as do '[' and '{'.
    EXPECT_FALSE(StartsWithFolded("@", "`"));
    EXPECT_FALSE(StartsWithFolded("[", "{"));
}

TEST(HexEncode, WritesTwoDigitsPerByteHighNibbleFirst)
{
    const unsigned char bytes[] = {0x00, 0x0F, 0xA5, 0xFF};
    // Each byte gives two digits with the high nibble first, so 0xA5 gives "a5", and the third
    // argument switches to upper case.
    EXPECT_EQ(HexEncode(bytes, sizeof bytes), "000fa5ff");
    EXPECT_EQ(HexEncode(bytes, sizeof bytes, true), "000FA5FF");
    // A zero length gives an empty string.
    EXPECT_EQ(HexEncode(bytes, 0), "");
}

}  // namespace
}  // namespace quorel
