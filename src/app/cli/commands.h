// The command language of the command-line phone: commands separated by ";" or line
// ends, words separated by blanks, double quotes around a word with blanks in it (with
// \" and \\ inside), "#" at the start of a command comments out the rest of its line.
// Every command is checked when it is read, so a script with a mistake runs not at all.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "app/lines/phonedefaults.h"

namespace quorel::cli {

// A mistake in a command, with the text to show the user.
class TCommandError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class TCommandKind {
    Call,        // call NUMBER
    Answer,      // answer
    Reject,      // reject
    Hangup,      // hangup
    Hold,        // hold
    Resume,      // resume
    Transfer,    // transfer NUMBER
    Dtmf,        // dtmf DIGITS [inband|rfc2833|info]
    Play,        // play FILE
    Stop,        // stop (what play or say started)
    Say,         // say TEXT...
    Message,     // message NUMBER TEXT...
    Record,      // record FILE | record stop
    Conference,  // conference on|off
    Line,        // line N: the line the call commands act on
    Lines,       // lines
    Status,      // status
    Devices,     // devices
    Wait,        // wait SECONDS | wait EVENT [SECONDS]
    Help,        // help
    Quit,        // quit
};

struct TCommand {
    TCommandKind Kind;
    std::string Text;     // NUMBER, DIGITS, FILE, TEXT, on/off, or the EVENT of a wait
    std::string Text2;    // the DTMF method, or the TEXT of a message
    bool Flag = false;    // "record stop", "conference off"
    int Number = 0;       // the line of "line"
    double Seconds = -1;  // of "wait"; negative when not given
};

// The events a script can wait for.
const std::vector<std::string>& WaitEvents();

// What a wait for Event that ended after Seconds without it says.
std::string WaitTimeoutText(const std::string& Event, double Seconds);

// Splits Script into commands and checks each; throws TCommandError for the first
// mistake, naming the command.
std::vector<TCommand> ParseScript(const std::string& Script);

// One line of help per command.
std::string CommandHelp();

}  // namespace quorel::cli
