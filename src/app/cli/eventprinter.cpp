/*
 * Formats the phone's output. Write builds either a text line (timestamp, name, key=value fields
 * quoted only where needed) or a JSON object (time, event, then the fields), and Line writes it
 * with a flush. Line and ShowPrompt share FPrompt: while a prompt is shown, each line starts by
 * returning to the start of the row and the prompt is printed again after it. JsonString escapes
 * control characters and passes only well-formed UTF-8 through.
 */
#include "app/cli/eventprinter.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <sstream>

namespace quorel::cli {

namespace {

// Local time as "2026-12-16 15:07:39.123" (with "T" in place of the blank for JSON).
std::string Timestamp(char Separator)
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    // The milliseconds come from the same clock reading as the seconds, so the stamp never mixes
    // two moments.
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d%c%02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, Separator, local.tm_hour, local.tm_min, local.tm_sec, int(millis));
    return text;
}

// The length of the UTF-8 sequence at Text[I], or 0 when it is not one.
size_t Utf8Length(const std::string& Text, size_t I)
{
    // Lead bytes C0, C1 and those above F4 fall to the final else, as no valid sequence starts
    // with them.
    const auto byte = [&](size_t K) { return static_cast<unsigned char>(Text[K]); };
    const unsigned char lead = byte(I);
    size_t length;
    uint32_t min;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2, min = 0x80;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3, min = 0x800;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4, min = 0x10000;
    else
        return 0;
    // Checks the length before reading any continuation byte, so a sequence cut off at the end of
    // the text is rejected.
    if (I + length > Text.size())
        return 0;
    // Keeps the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four. Example:
    // C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9, at least 0x80, so length 2.
    uint32_t code = lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
        if ((byte(I + k) & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (byte(I + k) & 0x3F);
    }
    // Rejects overlong forms (E0 80 80 decodes to 0, below 0x800), values past U+10FFFF and the
    // surrogates.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

// Quotes a text field value that a reader would otherwise split.
std::string TextValue(const TValue& Value)
{
    const std::string& text = Value.Text;
    // Numbers and truth values are never quoted; an empty text is quoted so that it shows as ""
    // rather than nothing after the equals sign.
    if (Value.Bare || (!text.empty() && text.find_first_of(" \t\"=\r\n") == std::string::npos))
        return text;
    return JsonString(text);
}

}  // namespace

std::string JsonString(const std::string& Text)
{
    std::string out = "\"";
    for (size_t i = 0; i < Text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(Text[i]);
        switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else if (c < 0x80) {
            out += char(c);
        } else if (const size_t length = Utf8Length(Text, i)) {
            out.append(Text, i, length);
            // Skips the rest of the copied sequence; the loop's own increment moves past its last
            // byte.
            i += length - 1;
        } else {
            // Each bad byte becomes one U+FFFD, and the next byte is examined again as a possible
            // start.
            out += "\\ufffd";
        }
    }
    return out + "\"";
}

void TEventPrinter::Write(std::ostream& Out, const std::string& Name, const TFields& Fields)
{
    std::ostringstream line;
    if (FJson) {
        line << "{\"time\":" << JsonString(Timestamp('T')) << ",\"event\":" << JsonString(Name);
        for (const auto& [key, value] : Fields)
            line << "," << JsonString(key) << ":" << (value.Bare ? value.Text : JsonString(value.Text));
        line << "}";
    } else {
        line << Timestamp(' ') << " " << Name;
        for (const auto& [key, value] : Fields)
            line << " " << key << "=" << TextValue(value);
    }
    Line(Out, line.str());
}

void TEventPrinter::Line(std::ostream& Out, const std::string& Text)
{
    // One write and a flush per line, so that a reader of a pipe sees each event at once.
    if (FPrompt.empty()) {
        Out << Text << std::endl;
        return;
    }
    // The prompt is reprinted on the normal output even when the line went to the error stream.
    Out << "\r" << Text << std::endl;
    FOut << FPrompt << std::flush;
}

void TEventPrinter::ShowPrompt(const std::string& Prompt)
{
    // Back to the start of the line: over a prompt that is gone, or where the input's
    // line end left the cursor.
    if (!FPrompt.empty() && Prompt.empty())
        FOut << "\r";
    FPrompt = Prompt;
    FOut << FPrompt << std::flush;
}

void TEventPrinter::Event(const std::string& Name, const TFields& Fields)
{
    Write(FOut, Name, Fields);
}

void TEventPrinter::Error(const std::string& Message)
{
    // Errors go to the error stream in both formats, with the text under the key message.
    Write(FErr, "error", {{"message", Message}});
}

void TEventPrinter::Info(const std::string& Text)
{
    std::istringstream lines(Text);
    std::string line;
    while (std::getline(lines, line)) {
        // Each line of a command's output becomes its own event in JSON; in text mode it is
        // printed bare, without a timestamp.
        if (FJson)
            Write(FOut, "info", {{"text", line}});
        else
            Line(FOut, line);
    }
}

}  // namespace quorel::cli
