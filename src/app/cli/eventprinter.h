// How the command-line phone reports: one line per event, starting with the local time
// to the millisecond, then the event's name and its fields as key=value; or, for
// scripts, one JSON object per line with the same names. Errors go to the error stream.
#pragma once

#include <concepts>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace quorel::cli {

// A field's value: a text, or a number or truth value, which JSON writes without quotes.
struct TValue {
    TValue(std::string AText) : Text(std::move(AText)) {}
    TValue(const char* AText) : Text(AText) {}
    template <std::integral T>
    TValue(T Number) : Bare(true)
    {
        if constexpr (std::same_as<T, bool>)
            Text = Number ? "true" : "false";
        else
            Text = std::to_string(Number);
    }

    std::string Text;
    bool Bare = false;
};

using TFields = std::vector<std::pair<std::string, TValue>>;

class TEventPrinter {
public:
    TEventPrinter(bool AJson, std::ostream& AOut, std::ostream& AErr) : FJson(AJson), FOut(AOut), FErr(AErr) {}

    void Event(const std::string& Name, const TFields& Fields = {});
    void Error(const std::string& Message);
    // Output of a command (lines, status, help): each line as an "info" event.
    void Info(const std::string& Text);

    // Shows Prompt after the output. Until the next line of input ends it (ShowPrompt with
    // ""), a line printed meanwhile takes the prompt's place and the prompt follows it.
    void ShowPrompt(const std::string& Prompt);

private:
    void Write(std::ostream& Out, const std::string& Name, const TFields& Fields);
    void Line(std::ostream& Out, const std::string& Text);

    const bool FJson;
    std::ostream& FOut;
    std::ostream& FErr;
    std::string FPrompt;  // shown at the end of the output
};

// Text as a JSON string literal, quotes included; bytes that are not UTF-8 become U+FFFD.
std::string JsonString(const std::string& Text);

}  // namespace quorel::cli
