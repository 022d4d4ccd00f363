/*
 * Checks that Text holds only digits and dots, then converts it with strtod and accepts it only if
 * the whole text was used.
 */
#include "app/cli/seconds.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace quorel::cli {

std::optional<double> ParseSeconds(const std::string& Text)
{
    const bool plain = !Text.empty() && std::all_of(Text.begin(), Text.end(), [](char C) {
        return std::isdigit(static_cast<unsigned char>(C)) || C == '.';
    });
    if (!plain)
        return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(Text.c_str(), &end);
    // "1.2.3" passes the character check, but strtod stops at the second dot, so end falls short
    // and the text is refused.
    if (end != Text.c_str() + Text.size() || value > kMaxSeconds)
        return std::nullopt;
    return value;
}

}  // namespace quorel::cli
