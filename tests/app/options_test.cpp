// The command line of the command-line phone.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/cli/commands.h"
#include "app/cli/options.h"
#include "app/cli/seconds.h"

namespace quorel::cli {
namespace {

// Checks that an option's value reads the same whether it is joined by "=" or given as the next
// argument, and which fields keep their defaults when nothing is given.
TEST(CliOptions, ValuesInBothFormsAndTheirDefaults)
{
    // An empty argument list yields only defaults: Port and AutoAnswer test false, so no port and
    // no auto-answer are set.
    const TOptions defaults = ParseOptions({});
    EXPECT_EQ(defaults.Audio, "portaudio");
    EXPECT_EQ(defaults.Dtmf, "rfc2833");
    EXPECT_FALSE(defaults.Port);
    EXPECT_FALSE(defaults.AutoAnswer);

    // Both forms are mixed here: --server, --auto-answer and --out are joined by "=", while the
    // other options take the following argument.
    const TOptions o = ParseOptions({"--server=sip.example.org",
                                     "--user",
                                     "100",
                                     "--port",
                                     "5080",
                                     "--rtp-ports",
                                     "30000-30100",
                                     "--auto-answer=2.5",
                                     "--play",
                                     "hello.wav",
                                     "--record",
                                     "calls",
                                     "--audio",
                                     "file",
                                     "--in",
                                     "in.wav",
                                     "--out=out.wav",
                                     "-e",
                                     "call 1",
                                     "-e",
                                     "hangup",
                                     "--json"});
    EXPECT_EQ(o.Server, "sip.example.org");
    EXPECT_EQ(o.User, "100");
    EXPECT_EQ(o.Port, 5080);
    // The range "30000-30100" is split at the dash, giving the minimum 30000 and the maximum
    // 30100.
    EXPECT_EQ(o.RtpPortMin, 30000);
    EXPECT_EQ(o.RtpPortMax, 30100);
    EXPECT_EQ(o.AutoAnswer, 2.5);
    EXPECT_EQ(o.RecordDir, "calls");
    // Each -e adds one command, kept in order and joined by ";", so "call 1" and "hangup" become
    // "call 1;hangup".
    EXPECT_EQ(o.Script, "call 1;hangup");
    EXPECT_EQ(o.InFile, "in.wav");
    EXPECT_EQ(o.OutFile, "out.wav");
    EXPECT_TRUE(o.Json);
    // A bare --auto-answer means answering after 0 seconds, while leaving the option out leaves
    // AutoAnswer unset.
    EXPECT_EQ(ParseOptions({"--auto-answer"}).AutoAnswer, 0.0);
}

// Each wrong command line must throw TUsageError with exactly the expected text; if ParseOptions
// returns normally, the case fails.
TEST(CliOptions, MistakesAreNamed)
{
    struct TCase {
        std::vector<std::string> Args;
        const char* Message;
    };
    // A password is refused in both forms. Both 70000, which is above 65535, and "50x" get the
    // bad-number message. --in, --play and --record are refused unless the option they depend on
    // is also given.
    const TCase cases[] = {
        {{"--password", "secret"},
         "--password: a password on the command line can be read by other users of this machine; use "
         "--password-file FILE or the QUOREL_PASSWORD environment variable"},
        {{"--password=secret"},
         "--password: a password on the command line can be read by other users of this machine; use "
         "--password-file FILE or the QUOREL_PASSWORD environment variable"},
        {{"--port", "70000"}, "--port: bad number \"70000\" (1 to 65535)"},
        {{"--port", "50x"}, "--port: bad number \"50x\" (1 to 65535)"},
        {{"--port"}, "--port needs a value"},
        {{"--audio", "alsa"}, "--audio: \"alsa\" is not one of portaudio, null, file"},
        {{"--dtmf", "sms"}, "--dtmf: \"sms\" is not one of inband, rfc2833, info"},
        {{"--in", "a.wav"}, "--in and --out need --audio file"},
        {{"--play", "a.wav"}, "--play needs --auto-answer"},
        {{"--record", "calls"}, "--record needs --auto-answer"},
        {{"--auto-answer=-1"}, "--auto-answer: bad number of seconds \"-1\""},
        {{"--rtp-ports", "30000"}, "--rtp-ports: give a range MIN-MAX, for example 22000-24000"},
        {{"--rtp-ports", "30100-30000"}, "--rtp-ports: the first port is above the last"},
        {{"--json=yes"}, "--json takes no value"},
        {{"-e", "x", "-f", "y"}, "give commands with -e or with -f, not both"},
        {{"call"}, "unknown option \"call\""},
    };
    for (const TCase& c : cases) {
        // Several cases begin with the same first argument, such as the three --port ones, so the
        // expected message in a failure tells them apart.
        SCOPED_TRACE(c.Args[0]);
        try {
            ParseOptions(c.Args);
            ADD_FAILURE() << "accepted";
        } catch (const TUsageError& e) {
            EXPECT_STREQ(e.what(), c.Message);
        }
    }
}

// A time in seconds reads by one rule on the command line and in a script: each form below
// is taken, or refused, by --register-timeout, --auto-answer= and "wait" alike.
TEST(CliSeconds, OneRuleOnTheCommandLineAndInScripts)
{
    // What each of the three places makes of Text; nothing when it refuses it.
    const auto read = [](const std::string& Text) {
        // There is one slot per place, and it stays empty when that place refuses Text, because
        // each refusal is caught here.
        std::vector<std::optional<double>> got(3);
        try {
            got[0] = ParseOptions({"--register-timeout", Text}).RegisterTimeout;
        } catch (const TUsageError&) {
        }
        try {
            got[1] = ParseOptions({"--auto-answer=" + Text}).AutoAnswer;
        } catch (const TUsageError&) {
        }
        try {
            // The quotes keep Text as a single argument to "wait", even when it is empty or has
            // spaces such as " 5". at(0) takes the first parsed command.
            got[2] = ParseScript("wait \"" + Text + "\"").at(0).Seconds;
        } catch (const TCommandError&) {
        }
        return got;
    };
    const struct {
        const char* Text;
        double Seconds;
    } taken[] = {{"0", 0}, {"30", 30}, {"2.5", 2.5}, {".5", 0.5}, {"5.", 5}, {"007", 7}, {"86400", 86400}};
    for (const auto& c : taken) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(ParseSeconds(c.Text), c.Seconds);
        // Every accepted text must give ParseSeconds' value in all three places.
        EXPECT_EQ(read(c.Text), std::vector<std::optional<double>>(3, c.Seconds));
    }
    // These are refused: signs, exponents, hex, surrounding spaces, units, "inf" and "nan", and
    // anything above 86400, even by half a second.
    const char* refused[] = {"", "-1", "+5", "1e3", "0x10", " 5", "5 ", "1.2.3", ".", "inf", "nan", "5s", "86400.5"};
    for (const char* text : refused) {
        SCOPED_TRACE(std::string("\"") + text + "\"");
        EXPECT_EQ(ParseSeconds(text), std::nullopt);
        // Three empty slots mean that all three places refused the text.
        EXPECT_EQ(read(text), std::vector<std::optional<double>>(3));
    }
}

}  // namespace
}  // namespace quorel::cli
