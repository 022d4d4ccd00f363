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
        ASSERT_EQ(line.find('\n'), line.size() - 1) << "one line";
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
        ASSERT_EQ(error.error, QJsonParseError::NoError) << line;
        EXPECT_EQ(doc.object()["event"].toString().toStdString(), "sip");
        EXPECT_EQ(doc.object()["text"].toString().toStdString(), text);
        EXPECT_EQ(doc.object()["line"].toString().toStdString(), "1");
        EXPECT_TRUE(std::regex_match(doc.object()["time"].toString().toStdString(),
                                     std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})")));
        EXPECT_TRUE(err.str().empty());
    }
}

TEST(CliEventPrinter, BytesThatAreNotUtf8BecomeTheReplacementCharacter)
{
    // A lone continuation byte, a truncated sequence, an overlong form, a surrogate.
    for (const std::string& bad :
         {std::string("a\x80z"), std::string("a\xE2\x82"), std::string("a\xC0\xAFz"), std::string("a\xED\xA0\x80z")}) {
        const std::string json = JsonString(bad);
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString("[" + json + "]"));
        ASSERT_TRUE(doc.isArray()) << json;
        const std::string back = doc.array()[0].toString().toStdString();
        EXPECT_EQ(back.substr(0, 1), "a");
        EXPECT_NE(back.find("\xEF\xBF\xBD"), std::string::npos) << json;
    }
}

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
    EXPECT_TRUE(std::regex_match(first, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} bye line=2 reason=486)")))
        << first;
    EXPECT_NE(second.find(" incoming from=\"Bob Smith\" note=\"a\\nb\""), std::string::npos) << second;
    EXPECT_NE(err.str().find(" error message=\"file not found: x.wav\"\n"), std::string::npos) << err.str();
}

}  // namespace
}  // namespace quorel::cli
