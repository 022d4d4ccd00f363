// Event lines of the command-line phone: JSON lines that a standard JSON reader (Qt's)
// takes back to the same texts, and text lines that keep one event on one line.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <regex>
#include <sstream>

#include "app/cli/eventprinter.h"

namespace quorel::cli {
namespace {

// With JSON on, Event writes one object per line to the out stream. Each text, with quotes,
// backslashes, control bytes, a NUL, multi-byte UTF-8 or nothing at all, must come back unchanged
// through Qt's parser.
TEST(CliEventPrinter, JsonLinesReadBackToTheSameTexts)
{
    const std::vector<std::string> texts = {
        "plain",
        "quote \" and backslash \\",
        "line\r\nbreak\ttab",
        std::string("nul\0and\x01\x1f\x7f", 10),
        "Gr\xC3\xBC\xC3\x9F"
        "e \xE2\x82\xAC \xF0\x9F\x93\x9E",
        "",
    };
    for (const std::string& text : texts) {
        std::ostringstream out, err;
        TEventPrinter(true, out, err).Event("sip", {{"text", text}, {"line", "1"}});
        const std::string line = out.str();
        // The only newline is the last byte, so every control character inside a value was
        // escaped.
        ASSERT_EQ(line.find('\n'), line.size() - 1) << "one line";
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
        ASSERT_EQ(error.error, QJsonParseError::NoError) << line;
        EXPECT_EQ(doc.object()["event"].toString().toStdString(), "sip");
        EXPECT_EQ(doc.object()["text"].toString().toStdString(), text);
        EXPECT_EQ(doc.object()["line"].toString().toStdString(), "1");
        // The time field holds the date, a 'T' and the time with milliseconds.
        EXPECT_TRUE(std::regex_match(doc.object()["time"].toString().toStdString(),
                                     std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})")));
        // A normal event writes nothing to the error stream.
        EXPECT_TRUE(err.str().empty());
    }
}

// Numbers and truth values are JSON numbers and booleans; a text of digits stays a text.
TEST(CliEventPrinter, NumbersAndTruthValuesAreBareInJsonAndPlainInText)
{
    // TFields values keep their type: integers of several widths, booleans, and a string of
    // digits.
    const TFields fields = {{"line", 2},       {"status", int64_t(486)}, {"exit", -1}, {"held", true}, {"ok", false},
                            {"number", "200"}, {"port", uint16_t(5075)}};
    std::ostringstream json, text, err;
    TEventPrinter(true, json, err).Event("e", fields);
    TEventPrinter(false, text, err).Event("e", fields);
    QJsonParseError error{};
    const QJsonObject object = QJsonDocument::fromJson(QByteArray::fromStdString(json.str()), &error).object();
    ASSERT_EQ(error.error, QJsonParseError::NoError) << json.str();
    EXPECT_TRUE(object["line"].isDouble());
    EXPECT_EQ(object["line"].toInt(), 2);
    EXPECT_EQ(object["status"].toInt(), 486);
    EXPECT_EQ(object["exit"].toInt(), -1);
    EXPECT_EQ(object["port"].toInt(), 5075);
    EXPECT_TRUE(object["held"].isBool());
    EXPECT_TRUE(object["held"].toBool());
    EXPECT_TRUE(object["ok"].isBool());
    EXPECT_FALSE(object["ok"].toBool());
    EXPECT_TRUE(object["number"].isString());
    EXPECT_EQ(object["number"].toString(), "200");
    // Keys appear in the order they were given, with no spaces, and the last field closes the
    // object.
    EXPECT_NE(json.str().find(R"("line":2,"status":486,"exit":-1,"held":true,"ok":false,"number":"200","port":5075})"),
              std::string::npos)
        << json.str();
    // In text form each field is key=value, with numbers bare and booleans as true or false.
    EXPECT_NE(text.str().find(" e line=2 status=486 exit=-1 held=true ok=false number=200 port=5075\n"),
              std::string::npos)
        << text.str();
}

// JsonString replaces each ill-formed UTF-8 sequence with U+FFFD (bytes EF BF BD), so the parser
// accepts the result, and the valid byte before it is kept.
TEST(CliEventPrinter, BytesThatAreNotUtf8BecomeTheReplacementCharacter)
{
    // A lone continuation byte, a truncated sequence, an overlong form, a surrogate.
    for (const std::string& bad :
         {std::string("a\x80z"), std::string("a\xE2\x82"), std::string("a\xC0\xAFz"), std::string("a\xED\xA0\x80z")}) {
        const std::string json = JsonString(bad);
        // Wrapping the string in brackets makes a whole JSON document that QJsonDocument accepts.
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString("[" + json + "]"));
        ASSERT_TRUE(doc.isArray()) << json;
        const std::string back = doc.array()[0].toString().toStdString();
        EXPECT_EQ(back.substr(0, 1), "a");
        EXPECT_NE(back.find("\xEF\xBF\xBD"), std::string::npos) << json;
    }
}

// A text line is the date and time with a space between them, then the event name and its fields.
// Values holding a blank or a line break are quoted, and the break is written as \n. Error writes
// an "error" event with a message field to the error stream.
TEST(CliEventPrinter, TextLinesQuoteWhatWouldSplitAndErrorsGoToTheErrorStream)
{
    std::ostringstream out, err;
    TEventPrinter printer(false, out, err);
    printer.Event("bye", {{"line", "2"}, {"reason", "486"}});
    printer.Event("incoming", {{"from", "Bob Smith"}, {"note", "a\nb"}});
    printer.Error("file not found: x.wav");
    std::istringstream lines(out.str());
    std::string first, second;
    std::getline(lines, first);
    std::getline(lines, second);
    // Values without blanks stay unquoted.
    EXPECT_TRUE(std::regex_match(first, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} bye line=2 reason=486)")))
        << first;
    EXPECT_NE(second.find(" incoming from=\"Bob Smith\" note=\"a\\nb\""), std::string::npos) << second;
    EXPECT_NE(err.str().find(" error message=\"file not found: x.wav\"\n"), std::string::npos) << err.str();
}

// At the prompt, a line printed meanwhile takes the prompt's place and the prompt follows;
// after the input's line end nothing is put back.
TEST(CliEventPrinter, LinesPrintedAtThePromptKeepThePromptBelowThem)
{
    // Once a prompt is shown, each printed line starts with \r to write over it, and the prompt is
    // printed again after the line. The error goes to err, but the prompt is redrawn on out as
    // well, which gives the closing "> > ".
    std::ostringstream out, err;
    TEventPrinter printer(false, out, err);
    printer.ShowPrompt("> ");
    printer.Event("incoming", {{"line", 1}});
    printer.Info("status");
    printer.Error("oops");
    const std::regex expected(R"(> \r\S+ \S+ incoming line=1\n> \rstatus\n> > )");
    EXPECT_TRUE(std::regex_match(out.str(), expected)) << out.str();
    EXPECT_TRUE(std::regex_match(err.str(), std::regex(R"(\r\S+ \S+ error message=oops\n)"))) << err.str();

    std::ostringstream plain, none;
    TEventPrinter typed(false, plain, none);
    typed.ShowPrompt("> ");
    // An empty prompt stands for the Enter the user pressed. The next line still begins with \r,
    // but no prompt follows it.
    typed.ShowPrompt("");  // the user pressed Enter
    typed.Info("status");
    EXPECT_EQ(plain.str(), "> \rstatus\n");
}

}  // namespace
}  // namespace quorel::cli
