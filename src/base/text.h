// Small text helpers that more than one layer needs.
#pragma once

#include <string>
#include <string_view>

namespace quorel {

// Text without the blanks and tabs at either end (names in lists, values in files).
inline std::string TrimBlanks(std::string_view Text)
{
    const size_t first = Text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    return std::string(Text.substr(first, Text.find_last_not_of(" \t") - first + 1));
}

}  // namespace quorel
