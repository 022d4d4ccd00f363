/*
 * Turns a script into a list of checked commands. Tokenize splits the text into commands and
 * words, honouring quotes, separators and comment lines. Check looks each command's name up in the
 * Syntaxes table without regard to case, checks how many words follow it, and fills the TCommand
 * fields that its kind needs. ParseScript runs Check over every command before returning, so the
 * first mistake throws TCommandError and nothing runs. WaitEvents and WaitTimeoutText hold the
 * events a wait accepts and the text printed when one does not come in time.
 */
#include "app/cli/commands.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <sstream>

#include "app/cli/seconds.h"

namespace quorel::cli {

namespace {

// One table entry: the kind a name maps to, the usage text shown on a wrong word count, and the
// allowed range of words after the name.
struct TSyntax {
    TCommandKind Kind;
    const char* Usage;
    size_t MinWords;  // after the name
    size_t MaxWords;  // SIZE_MAX: the rest of the command is one text
};

const std::map<std::string, TSyntax>& Syntaxes()
{
    static const std::map<std::string, TSyntax> syntaxes = {
        {"call", {TCommandKind::Call, "call NUMBER", 1, 1}},
        {"answer", {TCommandKind::Answer, "answer", 0, 0}},
        {"reject", {TCommandKind::Reject, "reject", 0, 0}},
        {"hangup", {TCommandKind::Hangup, "hangup", 0, 0}},
        {"hold", {TCommandKind::Hold, "hold", 0, 0}},
        {"resume", {TCommandKind::Resume, "resume", 0, 0}},
        {"transfer", {TCommandKind::Transfer, "transfer NUMBER", 1, 1}},
        {"dtmf", {TCommandKind::Dtmf, "dtmf DIGITS [inband|rfc2833|info]", 1, 2}},
        {"play", {TCommandKind::Play, "play FILE", 1, 1}},
        {"stop", {TCommandKind::Stop, "stop", 0, 0}},
        {"say", {TCommandKind::Say, "say TEXT", 1, SIZE_MAX}},
        {"message", {TCommandKind::Message, "message NUMBER TEXT", 2, SIZE_MAX}},
        {"record", {TCommandKind::Record, "record FILE | record stop", 1, 1}},
        {"conference", {TCommandKind::Conference, "conference on|off", 1, 1}},
        {"line", {TCommandKind::Line, "line N (1 to 6)", 1, 1}},
        {"lines", {TCommandKind::Lines, "lines", 0, 0}},
        {"status", {TCommandKind::Status, "status", 0, 0}},
        {"devices", {TCommandKind::Devices, "devices", 0, 0}},
        {"wait", {TCommandKind::Wait, "wait SECONDS | wait EVENT [SECONDS]", 1, 2}},
        {"help", {TCommandKind::Help, "help", 0, 0}},
        {"quit", {TCommandKind::Quit, "quit", 0, 0}},
    };
    return syntaxes;
}

// Splits the script into commands, each a list of words.
std::vector<std::vector<std::string>> Tokenize(const std::string& Script)
{
    // Starts with one empty command that the words go into; a separator opens a new one only when
    // the current one has words, so ";;" or blank lines make no empty commands.
    std::vector<std::vector<std::string>> commands(1);
    std::string word;
    bool inWord = false;
    bool quoted = false;
    // Pushes the pending word only if one was started, so runs of blanks add nothing while an
    // empty quoted word still counts.
    const auto endWord = [&] {
        if (inWord)
            commands.back().push_back(word);
        word.clear();
        inWord = false;
    };
    for (size_t i = 0; i < Script.size(); ++i) {
        const char c = Script[i];
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\' && i + 1 < Script.size() && (Script[i + 1] == '"' || Script[i + 1] == '\\')) {
                word += Script[++i];
            } else {
                word += c;
            }
            continue;
        }
        if (c == '"') {
            quoted = true;
            // Marks a word even before any character, so "" gives an empty word, and a quote in
            // the middle of a word continues it: ab"c d" gives the single word abc d.
            inWord = true;
        } else if (c == ';' || c == '\n' || c == '\r') {
            endWord();
            if (!commands.back().empty())
                commands.emplace_back();
        } else if (c == '#' && !inWord && commands.back().empty()) {
            // A "#" counts only at the start of a command, also right after a ";"; in "call 12#"
            // it is part of the number. The skip stops before the line end so that it still ends
            // the command.
            while (i + 1 < Script.size() && Script[i + 1] != '\n')
                ++i;
        } else if (c == ' ' || c == '\t') {
            endWord();
        } else {
            word += c;
            inWord = true;
        }
    }
    // An open quote at the end is an error even if a line end came after it, since line ends
    // inside quotes are kept as text.
    if (quoted)
        throw TCommandError("missing closing quote");
    endWord();
    // Drops the empty command left by a trailing separator or a script that held only blanks and
    // comments.
    if (commands.back().empty())
        commands.pop_back();
    return commands;
}

// A number or address to call: what may stand before the "@" of a SIP address.
void CheckNumber(const std::string& Number)
{
    // The cast to unsigned char keeps bytes above 0x7F from reaching isalnum as negative values.
    const auto allowed = [](char C) {
        return std::isalnum(static_cast<unsigned char>(C)) ||
               std::string_view("+-._*#!~").find(C) != std::string_view::npos;
    };
    // Rejects an empty number and any longer than 128 characters.
    if (Number.empty() || Number.size() > 128 || !std::all_of(Number.begin(), Number.end(), allowed))
        throw TCommandError("bad number: \"" + Number + "\" (digits, letters and + - . _ * # ! ~)");
}

void CheckDigits(const std::string& Digits)
{
    const auto allowed = [](char C) {
        return std::string_view("0123456789*#ABCDabcd").find(C) != std::string_view::npos;
    };
    if (Digits.empty() || !std::all_of(Digits.begin(), Digits.end(), allowed))
        throw TCommandError("bad DTMF digits: \"" + Digits + "\" (0-9, *, #, A-D)");
}

double Seconds(const std::string& Text)
{
    // Returns whatever ParseSeconds accepts; anything it rejects becomes a TCommandError naming
    // the text.
    if (const auto seconds = ParseSeconds(Text))
        return *seconds;
    throw TCommandError("bad number of seconds: \"" + Text + "\"");
}

std::string JoinFrom(const std::vector<std::string>& Words, size_t First)
{
    std::string text;
    // Joins with single blanks, so "say hello   world" gives "hello world"; blanks inside a quoted
    // word stay.
    for (size_t i = First; i < Words.size(); ++i)
        text += (i > First ? " " : "") + Words[i];
    return text;
}

TCommand Check(const std::vector<std::string>& Words)
{
    // Words[0] always exists because Tokenize never returns an empty command; the name is
    // lowercased for the lookup, while the error shows it as typed.
    std::string name = Words[0];
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char C) { return char(std::tolower(C)); });
    const auto found = Syntaxes().find(name);
    if (found == Syntaxes().end())
        throw TCommandError("unknown command: \"" + Words[0] + "\" (type help for the list)");
    const TSyntax& syntax = found->second;
    // The words after the name; with MaxWords at SIZE_MAX only the minimum limits them.
    const size_t count = Words.size() - 1;
    if (count < syntax.MinWords || count > syntax.MaxWords)
        throw TCommandError(std::string("usage: ") + syntax.Usage);

    // Text starts as the first argument, or empty for commands that take none; Seconds -1 means no
    // time limit was given.
    TCommand command{syntax.Kind, count ? Words[1] : "", "", false, 0, -1};
    switch (syntax.Kind) {
    case TCommandKind::Call:
    case TCommandKind::Transfer: CheckNumber(command.Text); break;
    case TCommandKind::Message:
        CheckNumber(command.Text);
        command.Text2 = JoinFrom(Words, 2);
        break;
    case TCommandKind::Say: command.Text = JoinFrom(Words, 1); break;
    // Any other single word is taken as the file to record into.
    case TCommandKind::Record: command.Flag = command.Text == "stop"; break;
    case TCommandKind::Conference:
        if (command.Text != "on" && command.Text != "off")
            throw TCommandError("usage: conference on|off");
        // Flag true means off, so the phone parts the conference.
        command.Flag = command.Text == "off";
        break;
    case TCommandKind::Dtmf:
        CheckDigits(command.Text);
        if (count == 2) {
            command.Text2 = Words[2];
            if (command.Text2 != "inband" && command.Text2 != "rfc2833" && command.Text2 != "info")
                throw TCommandError("bad DTMF method: \"" + command.Text2 + "\" (inband, rfc2833 or info)");
        }
        break;
    case TCommandKind::Line:
        // Accepts one digit from 1 to kLineCount, so "10" or "0" is refused.
        if (command.Text.size() != 1 || command.Text[0] < '1' || command.Text[0] > '0' + kLineCount)
            throw TCommandError("bad line number: \"" + command.Text + "\" (1 to 6)");
        command.Number = command.Text[0] - '0';
        break;
    case TCommandKind::Wait: {
        const auto& events = WaitEvents();
        // An event name first: "wait bye 30" waits for bye up to 30 s, and "wait bye" keeps
        // Seconds at -1.
        if (std::find(events.begin(), events.end(), command.Text) != events.end()) {
            if (count == 2)
                command.Seconds = Seconds(Words[2]);
        } else if (count == 1) {
            // A lone non-event word must be seconds: "wait 2.5" leaves Text empty, which marks a
            // plain pause; "wait 5 3" falls through to the error.
            command.Seconds = Seconds(command.Text);
            command.Text.clear();
        } else {
            throw TCommandError("bad event to wait for: \"" + command.Text +
                                "\" (registered, incoming, ringing, "
                                "answered, dtmf, played, recorded, bye)");
        }
        break;
    }
    default: break;
    }
    return command;
}

}  // namespace

const std::vector<std::string>& WaitEvents()
{
    static const std::vector<std::string> events = {"registered", "incoming", "ringing",  "answered",
                                                    "dtmf",       "played",   "recorded", "bye"};
    return events;
}

std::string WaitTimeoutText(const std::string& Event, double Seconds)
{
    static const std::map<std::string, std::string> missed = {
        {"registered", "not registered"},       {"incoming", "no call came in"},
        {"ringing", "the call did not ring"},   {"answered", "the call was not answered"},
        {"dtmf", "no DTMF key came"},           {"played", "the playing did not end"},
        {"recorded", "no recording was saved"}, {"bye", "the call did not end"},
    };
    const auto found = missed.find(Event);
    std::ostringstream text;
    // Falls back to "no EVENT" for a name without its own wording. Example: ("bye", 30) gives "the
    // call did not end within 30 s (wait bye 30)".
    text << (found == missed.end() ? "no " + Event : found->second) << " within " << Seconds << " s (wait " << Event
         << " " << Seconds << ")";
    return text.str();
}

std::vector<TCommand> ParseScript(const std::string& Script)
{
    std::vector<TCommand> commands;
    // Checks every command before returning any, so a script with a mistake in its last command
    // still runs none.
    for (const auto& words : Tokenize(Script))
        commands.push_back(Check(words));
    return commands;
}

std::string CommandHelp()
{
    return "call NUMBER            call a number on the current line (the first free line)\n"
           "answer                 answer the ringing call\n"
           "reject                 refuse the ringing call (busy)\n"
           "hangup                 end the call\n"
           "hold, resume           hold the call, take it back\n"
           "transfer NUMBER        blind transfer to NUMBER\n"
           "dtmf DIGITS [METHOD]   send keys 0-9 * # A-D; METHOD inband, rfc2833 or info\n"
           "play FILE              play a WAV file into the call\n"
           "say TEXT               speak TEXT into the call\n"
           "stop                   stop what play or say started\n"
           "message NUMBER TEXT    send a text message\n"
           "record FILE            record the call into FILE (a GSM WAV file)\n"
           "record stop            stop recording and save the file (also done at hang-up)\n"
           "conference on|off      join the active calls in a conference, or part them\n"
           "line N                 act on line N (1 to 6) from now on\n"
           "lines                  what each line holds\n"
           "status                 registration, port, audio, current line\n"
           "devices                the sound devices\n"
           "wait SECONDS           pause the script\n"
           "wait EVENT [SECONDS]   until registered, incoming, ringing, answered, dtmf, played,\n"
           "                       recorded or bye\n"
           "help                   this list\n"
           "quit                   hang up, unregister and leave\n";
}

}  // namespace quorel::cli
