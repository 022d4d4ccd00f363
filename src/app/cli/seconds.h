// A time in seconds given to the command-line phone, on its command line or in a script: a
// plain decimal number ("30", "2.5", ".5") from 0 to a day. Signs, exponents, hexadecimal
// and blanks are refused, so that a slip of the keyboard never turns into a wait of its own.
#pragma once

#include <optional>
#include <string>

namespace quorel::cli {

constexpr double kMaxSeconds = 86400;

// Nothing when Text is not such a number.
std::optional<double> ParseSeconds(const std::string& Text);

}  // namespace quorel::cli
