// The command language of the command-line phone: what a script means, and the message a
// mistake gets.
#include <gtest/gtest.h>

#include "app/cli/commands.h"

namespace quorel::cli {
namespace {

// Parsing splits the script at ';' and at line ends, skips '#' comment lines and empty commands,
// and fills Kind, Text, Text2, Number, Seconds and Flag for each command. These five script lines
// give 13 commands; the comment line's ';' splits nothing.
TEST(CliCommands, ScriptSplitsIntoCheckedCommands)
{
    // Quotes keep the ';' and the escaped quotes of the say text, which joins the word after the
    // quotes with one space. The first word after message is the number and the rest, spaces
    // included, is Text2.
    const auto commands = ParseScript(
        "call 200; wait 10 ;dtmf 12#* info\n"
        "# a comment; with a separator\n"
        "say \"hello; \\\"world\\\"\" again\n"
        "message +4930123 see you at 5;line 6;wait answered 2.5;WAIT bye;hangup;"
        "record \"my call.wav\"; record stop; conference on; conference off");
    ASSERT_EQ(commands.size(), 13u);
    EXPECT_EQ(commands[0].Kind, TCommandKind::Call);
    EXPECT_EQ(commands[0].Text, "200");
    EXPECT_EQ(commands[1].Kind, TCommandKind::Wait);
    EXPECT_EQ(commands[1].Text, "");
    // A bare number after wait is the time limit, and no event is named.
    EXPECT_EQ(commands[1].Seconds, 10);
    EXPECT_EQ(commands[2].Text, "12#*");
    EXPECT_EQ(commands[2].Text2, "info");
    EXPECT_EQ(commands[3].Kind, TCommandKind::Say);
    EXPECT_EQ(commands[3].Text, "hello; \"world\" again");
    EXPECT_EQ(commands[4].Kind, TCommandKind::Message);
    EXPECT_EQ(commands[4].Text, "+4930123");
    EXPECT_EQ(commands[4].Text2, "see you at 5");
    EXPECT_EQ(commands[5].Number, 6);
    EXPECT_EQ(commands[6].Text, "answered");
    // Seconds may be fractional.
    EXPECT_EQ(commands[6].Seconds, 2.5);
    EXPECT_EQ(commands[7].Text, "bye");
    // The command word WAIT is read as a wait. Without a time, Seconds is negative.
    EXPECT_LT(commands[7].Seconds, 0) << "no time limit";
    EXPECT_EQ(commands[8].Kind, TCommandKind::Hangup);
    EXPECT_EQ(commands[9].Kind, TCommandKind::Record);
    EXPECT_EQ(commands[9].Text, "my call.wav");
    // Flag tells record FILE (false) from record stop (true). Quoting lets the file name hold a
    // space.
    EXPECT_FALSE(commands[9].Flag);
    EXPECT_TRUE(commands[10].Flag) << "record stop";
    EXPECT_EQ(commands[11].Kind, TCommandKind::Conference);
    EXPECT_FALSE(commands[11].Flag);
    EXPECT_TRUE(commands[12].Flag) << "conference off";
    // Blanks, bare separators and comments give an empty list, not an error.
    EXPECT_TRUE(ParseScript(" ;; \n# only a comment\n").empty());
}

// Each bad script throws TCommandError, and what() is matched exactly. A wrong number of words
// gives the usage line. A bad argument is quoted back with the allowed forms.
TEST(CliCommands, MistakesAreNamed)
{
    struct TCase {
        const char* Script;
        const char* Message;
    };
    // "call 2\r\nINVITE" shows that the line end ends the call command, so INVITE is parsed as a
    // command of its own. Lines outside 1 to 6 are refused. Negative, exponent, too large and nan
    // seconds are refused. In "status; call" the second command alone makes the whole parse throw.
    const TCase cases[] = {
        {"dial 200", "unknown command: \"dial\" (type help for the list)"},
        {"call", "usage: call NUMBER"},
        {"call 200 300", "usage: call NUMBER"},
        {"hangup now", "usage: hangup"},
        {"call 2\r\nINVITE", "unknown command: \"INVITE\" (type help for the list)"},
        {"call bob@evil.org", "bad number: \"bob@evil.org\" (digits, letters and + - . _ * # ! ~)"},
        {"call \"2 00\"", "bad number: \"2 00\" (digits, letters and + - . _ * # ! ~)"},
        {"transfer <sip:x>", "bad number: \"<sip:x>\" (digits, letters and + - . _ * # ! ~)"},
        {"dtmf 12E", "bad DTMF digits: \"12E\" (0-9, *, #, A-D)"},
        {"dtmf 1 sms", "bad DTMF method: \"sms\" (inband, rfc2833 or info)"},
        {"line 0", "bad line number: \"0\" (1 to 6)"},
        {"line 7", "bad line number: \"7\" (1 to 6)"},
        {"line 10", "bad line number: \"10\" (1 to 6)"},
        {"wait -1", "bad number of seconds: \"-1\""},
        {"wait 1e9", "bad number of seconds: \"1e9\""},
        {"wait 100000", "bad number of seconds: \"100000\""},
        {"wait nan", "bad number of seconds: \"nan\""},
        {"wait later 5",
         "bad event to wait for: \"later\" (registered, incoming, ringing, answered, dtmf, played, recorded, bye)"},
        {"wait answered soon", "bad number of seconds: \"soon\""},
        {"say \"unfinished", "missing closing quote"},
        {"status; call", "usage: call NUMBER"},
        {"record", "usage: record FILE | record stop"},
        {"conference", "usage: conference on|off"},
        {"conference yes", "usage: conference on|off"},
    };
    // SCOPED_TRACE names the script in any failure, and ADD_FAILURE catches a script that parsed
    // without throwing.
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Script);
        try {
            ParseScript(c.Script);
            ADD_FAILURE() << "accepted";
        } catch (const TCommandError& e) {
            EXPECT_STREQ(e.what(), c.Message);
        }
    }
}

// A wait that ended without its event says what did not happen, in words.
TEST(CliCommands, AWaitThatRanOutSaysWhatDidNotHappen)
{
    // The text names the event in words, prints the seconds as given (10, 2.5) and repeats the
    // wait command that ran out.
    EXPECT_EQ(WaitTimeoutText("answered", 10), "the call was not answered within 10 s (wait answered 10)");
    EXPECT_EQ(WaitTimeoutText("bye", 2.5), "the call did not end within 2.5 s (wait bye 2.5)");
    // For every event that WaitEvents lists, the sentence avoids the bare "no EVENT" form and
    // states the time limit.
    for (const std::string& event : WaitEvents()) {
        SCOPED_TRACE(event);
        const std::string text = WaitTimeoutText(event, 1);
        EXPECT_EQ(text.find("no " + event + " "), std::string::npos) << text;
        EXPECT_NE(text.find(" within 1 s"), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace quorel::cli
