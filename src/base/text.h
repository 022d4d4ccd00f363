// Small text helpers that more than one layer needs.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorel {

// Text without the blanks and tabs at either end (names in lists, values in files).
constexpr std::string_view TrimBlanksView(std::string_view Text)
{
    const size_t first = Text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    return Text.substr(first, Text.find_last_not_of(" \t") - first + 1);
}

inline std::string TrimBlanks(std::string_view Text)
{
    return std::string(TrimBlanksView(Text));
}

// The whole of Text as a 32-bit number: one optional sign, then decimal digits and nothing
// else. Blanks, a second sign, an empty text or a value out of range give no number.
inline std::optional<int32_t> ParseInt32(std::string_view Text)
{
    const char* first = Text.data();
    const char* last = first + Text.size();
    // from_chars takes a minus but no plus; a sign after the plus would be a second one.
    if (first != last && *first == '+' && last - first > 1 && first[1] != '-')
        ++first;
    int32_t value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end != last)
        return std::nullopt;
    return value;
}

// Text as ParseInt32 reads it, or Default.
inline int32_t NumberOr(std::string_view Text, int32_t Default)
{
    return ParseInt32(Text).value_or(Default);
}

// ASCII letters in lower case, everything else as it is (protocol names, not words).
constexpr char LowerAscii(char C)
{
    return C >= 'A' && C <= 'Z' ? static_cast<char>(C - 'A' + 'a') : C;
}

// Whether Text starts with Prefix, ASCII letters compared without case.
constexpr bool StartsWithFolded(std::string_view Text, std::string_view Prefix)
{
    if (Text.size() < Prefix.size())
        return false;
    for (size_t i = 0; i < Prefix.size(); ++i)
        if (LowerAscii(Text[i]) != LowerAscii(Prefix[i]))
            return false;
    return true;
}

// Two hex digits for each byte, high nibble first.
inline std::string HexEncode(const unsigned char* Data, size_t Size, bool UpperCase = false)
{
    const char* digits = UpperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out(2 * Size, '0');
    for (size_t i = 0; i < Size; ++i) {
        out[2 * i] = digits[Data[i] >> 4];
        out[2 * i + 1] = digits[Data[i] & 0x0F];
    }
    return out;
}

}  // namespace quorel
