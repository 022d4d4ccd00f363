// Digits received in a call, as the call collects them for the user.
#pragma once

#include <string>

namespace quorel {

// "0"-"9", "*" and "#": the digits a call collects as user input.
bool IsUserInputDigit(char Digit);

// The text a received INFO's "Signal=" value stands for: 10 to 15 are "*", "#", "A" to
// "D"; anything else is used as it stands.
std::string MapInfoSignal(const std::string& Signal);

}  // namespace quorel
