// Arbitrary text as commands of the command-line phone (typed, piped or read from a
// script file): every input is either a list of checked commands or a named mistake.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/cli/commands.h"
#include "app/lines/phonedefaults.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace quorel::cli;
    try {
        for (const TCommand& command : ParseScript(std::string(reinterpret_cast<const char*>(data), size))) {
            // What reaches the SIP stack as a number carries no line break or blank.
            if ((command.Kind == TCommandKind::Call || command.Kind == TCommandKind::Transfer) &&
                command.Text.find_first_of(" \t\r\n<>@\"") != std::string::npos)
                __builtin_trap();
            if (command.Kind == TCommandKind::Line && (command.Number < 1 || command.Number > quorel::kLineCount))
                __builtin_trap();
        }
    } catch (const TCommandError& e) {
        if (!*e.what())
            __builtin_trap();  // a mistake always says what it is
    }
    return 0;
}
