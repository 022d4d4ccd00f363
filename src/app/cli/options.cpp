/*
 * Turns the program's argument list into a TOptions value, checking each option as it is read and
 * throwing TUsageError at the first mistake. An option takes its value from the next argument, or,
 * for names starting with "--", from after an "=" in the same argument. A repeated option
 * overwrites the earlier one, except -e, whose scripts are joined. Checks that tie options
 * together run only after the whole list is read, so the order of options does not matter.
 * UsageText gives the matching help, with the port defaults taken from the shared phone constants.
 */
#include "app/cli/options.h"

#include <optional>

#include "app/cli/seconds.h"
#include "app/lines/phonedefaults.h"
#include "base/text.h"

namespace quorel::cli {

namespace {

// Both bounds are inclusive. For --port, "65535" passes, while "70000" throws "--port: bad number
// "70000" (1 to 65535)". Text that ParseInt32 does not accept as a number throws the same message.
int32_t ParseInt(const std::string& Option, const std::string& Text, int32_t Min, int32_t Max)
{
    const std::optional<int32_t> value = ParseInt32(Text);
    if (!value || *value < Min || *value > Max)
        throw TUsageError(Option + ": bad number \"" + Text + "\" (" + std::to_string(Min) + " to " +
                          std::to_string(Max) + ")");
    return *value;
}

// Wraps ParseSeconds so that every caller gets a usage error naming its option instead of an empty
// result.
double Seconds(const std::string& Option, const std::string& Text)
{
    if (const auto seconds = ParseSeconds(Text))
        return *seconds;
    throw TUsageError(Option + ": bad number of seconds \"" + Text + "\"");
}

// Returns at the first match, so the comma-separated list is only complete when nothing matched
// and the error shows every choice. For example, --audio alsa throws "--audio: "alsa" is not one
// of portaudio, null, file". The comparison is exact and case-sensitive.
void CheckChoice(const std::string& Option, const std::string& Value, std::initializer_list<const char*> Choices)
{
    std::string list;
    for (const char* choice : Choices) {
        if (Value == choice)
            return;
        if (!list.empty())
            list += ", ";
        list += choice;
    }
    throw TUsageError(Option + ": \"" + Value + "\" is not one of " + list);
}

}  // namespace

TOptions ParseOptions(const std::vector<std::string>& Args)
{
    TOptions options;
    for (size_t i = 0; i < Args.size(); ++i) {
        std::string name = Args[i];
        std::optional<std::string> inlineValue;
        // Only a "--" option is split, and only at its first '=': "--server=a=b" gives the name
        // "--server" and the value "a=b". Short options such as -e always take the next argument.
        if (const size_t equals = name.find('='); name.rfind("--", 0) == 0 && equals != std::string::npos) {
            inlineValue = name.substr(equals + 1);
            name = name.substr(0, equals);
        }
        // Uses the inline value if there is one. Otherwise it consumes the next argument by
        // advancing i, so the loop does not read that argument as an option. An option at the very
        // end with no value throws.
        const auto value = [&]() -> std::string {
            if (inlineValue)
                return *inlineValue;
            if (i + 1 >= Args.size())
                throw TUsageError(name + " needs a value");
            return Args[++i];
        };
        // Flags reject an inline value, so "--json=1" is an error rather than being ignored.
        const auto noValue = [&] {
            if (inlineValue)
                throw TUsageError(name + " takes no value");
        };

        if (name == "-h" || name == "--help") {
            noValue();
            options.Help = true;
        } else if (name == "--version") {
            noValue();
            options.Version = true;
        } else if (name == "--server") {
            options.Server = value();
        } else if (name == "--user") {
            options.User = value();
        } else if (name == "--proxy") {
            options.Proxy = value();
        } else if (name == "--stun") {
            options.Stun = value();
        } else if (name == "--password") {
            // Refused outright, whether or not a value follows; the password can only come from a
            // file or the environment.
            throw TUsageError(
                "--password: a password on the command line can be read by other users of this "
                "machine; use --password-file FILE or the QUOREL_PASSWORD environment variable");
        } else if (name == "--password-file") {
            options.PasswordFile = value();
        } else if (name == "--port") {
            options.Port = ParseInt(name, value(), 1, 65535);
        } else if (name == "--config") {
            options.ConfigFile = value();
        } else if (name == "--rtp-ports") {
            const std::string range = value();
            // Splits at the first '-'. Each side must lie in 1024..65534, and the first may equal
            // the last. For example, "22000-24000" gives 22000 and 24000, while "24000-22000"
            // throws.
            const size_t dash = range.find('-');
            if (dash == std::string::npos)
                throw TUsageError("--rtp-ports: give a range MIN-MAX, for example 22000-24000");
            options.RtpPortMin = ParseInt(name, range.substr(0, dash), 1024, 65534);
            options.RtpPortMax = ParseInt(name, range.substr(dash + 1), 1024, 65534);
            if (options.RtpPortMin > options.RtpPortMax)
                throw TUsageError("--rtp-ports: the first port is above the last");
        } else if (name == "--register-timeout") {
            options.RegisterTimeout = Seconds(name, value());
        } else if (name == "-e" || name == "--execute") {
            // Appended piece by piece: prepending the separator to a temporary is flagged
            // by g++ 12 at -O3 as an overlapping copy (a false -Wrestrict).
            if (!options.Script.empty())
                options.Script += ';';
            // Repeated -e options join with ';': -e "call 100" -e "wait answered" gives "call
            // 100;wait answered".
            options.Script += value();
        } else if (name == "-f" || name == "--script") {
            options.ScriptFile = value();
        } else if (name == "--auto-answer") {
            // The delay can only be given inline. "--auto-answer" alone means answer at once (0
            // seconds), and "--auto-answer=5" waits five seconds. A following separate "5" is not
            // consumed and is then read as an unknown option.
            options.AutoAnswer = inlineValue ? Seconds(name, *inlineValue) : 0.0;
        } else if (name == "--play") {
            options.PlayFile = value();
        } else if (name == "--record") {
            options.RecordDir = value();
        } else if (name == "--audio") {
            options.Audio = value();
            // The value is stored before it is checked; a bad one throws, so no caller ever
            // receives TOptions holding it.
            CheckChoice(name, options.Audio, {"portaudio", "null", "file"});
        } else if (name == "--in") {
            options.InFile = value();
        } else if (name == "--out") {
            options.OutFile = value();
        } else if (name == "--device-in") {
            // -1 is allowed as the lowest value; the devices listing prints -1 as the default
            // device.
            options.InDevice = ParseInt(name, value(), -1, 1023);
        } else if (name == "--device-out") {
            options.OutDevice = ParseInt(name, value(), -1, 1023);
        } else if (name == "--dtmf") {
            options.Dtmf = value();
            CheckChoice(name, options.Dtmf, {"inband", "rfc2833", "info"});
        } else if (name == "--json") {
            noValue();
            options.Json = true;
        } else if (name == "--sip-log") {
            noValue();
            options.SipLog = true;
        } else {
            // Names the argument as it was given, so "--colour=red" is reported whole rather than
            // as "--colour".
            throw TUsageError("unknown option \"" + Args[i] + "\"");
        }
    }
    // --in and --out only mean something with the file back end; setting either with another back
    // end fails here.
    if ((!options.InFile.empty() || !options.OutFile.empty()) && options.Audio != "file")
        throw TUsageError("--in and --out need --audio file");
    // Only whether AutoAnswer is set counts, so "--auto-answer" with no delay (0 seconds)
    // satisfies this check and the --record check below.
    if (!options.PlayFile.empty() && !options.AutoAnswer)
        throw TUsageError("--play needs --auto-answer");
    if (!options.RecordDir.empty() && !options.AutoAnswer)
        throw TUsageError("--record needs --auto-answer");
    // Commands come from one source only: -e text or an -f file.
    if (!options.Script.empty() && !options.ScriptFile.empty())
        throw TUsageError("give commands with -e or with -f, not both");
    return options;
}

std::string UsageText()
{
    // The port defaults in the text are built from the shared constants, so they follow any change
    // to them. The register-timeout default of 30 is written out and has to match TOptions by
    // hand.
    return "Usage: quorel-cli [OPTIONS]\n"
           "A SIP phone for the command line: registers, then runs commands typed at the prompt,\n"
           "given with -e or read from a file, and prints every event as one line.\n"
           "\n"
           "Account (values not given come from the settings file):\n"
           "  --server HOST[:PORT]     SIP server (registrar)\n"
           "  --user NAME              user name\n"
           "  --password-file FILE     read the password from the first line of FILE\n"
           "                           (or set QUOREL_PASSWORD)\n"
           "  --proxy HOST[:PORT]      outbound proxy\n"
           "  --stun HOST              STUN server\n"
           "  --port N                 local SIP port (default " +
           std::to_string(kDefaultSipPort) +
           ")\n"
           "  --rtp-ports MIN-MAX      local RTP ports (default " +
           std::to_string(kDefaultRtpPortMin) + "-" + std::to_string(kDefaultRtpPortMax) +
           ")\n"
           "  --config FILE            settings file to read (default: QuorelSIPPhone.ini beside the\n"
           "                           program, else in ~/.config/QuorelSIPPhone)\n"
           "  --register-timeout S     a script gives up registering after S seconds (default 30)\n"
           "\n"
           "Commands:\n"
           "  -e, --execute SCRIPT     run commands separated by ';', then leave\n"
           "  -f, --script FILE        run the commands of FILE, then leave\n"
           "  --auto-answer[=S]        answer every call (after S seconds)\n"
           "  --play FILE              play FILE into every call answered automatically\n"
           "  --record DIR             record every call answered automatically into a GSM WAV\n"
           "                           file of its own in DIR (call-DATE-TIME-N.wav)\n"
           "  --dtmf METHOD            inband, rfc2833 (default) or info\n"
           "\n"
           "Audio:\n"
           "  --audio BACKEND          portaudio (default), null or file\n"
           "  --in FILE, --out FILE    with --audio file: capture from and play into WAV files\n"
           "                           (--out holds every call of the run, one after the other)\n"
           "  --device-in N            capture device number (see the devices command)\n"
           "  --device-out N           playback device number\n"
           "\n"
           "Output:\n"
           "  --json                   one JSON object per event\n"
           "  --sip-log                print every SIP message received\n"
           "  -h, --help, --version\n"
           "\n"
           "Exit codes: 0 done, 1 usage or start-up error (bad option, missing file, no account,\n"
           "no sound device, SIP port in use), 2 registration failed (scripts), 3 a call or a\n"
           "command of the script failed.\n";
}

}  // namespace quorel::cli
