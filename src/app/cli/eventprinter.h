// How the command-line phone reports: one line per event, starting with the local time
// to the millisecond, then the event's name and its fields as key=value; or, for
// scripts, one JSON object per line with the same names. Errors go to the error stream.
#pragma once

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace quorel::cli {

using TFields = std::vector<std::pair<std::string, std::string>>;

class TEventPrinter {
public:
    TEventPrinter(bool AJson, std::ostream& AOut, std::ostream& AErr) : FJson(AJson), FOut(AOut), FErr(AErr) {}

    void Event(const std::string& Name, const TFields& Fields = {});
    void Error(const std::string& Message);
    // Output of a command (lines, status, help): each line as an "info" event.
    void Info(const std::string& Text);

private:
    void Write(std::ostream& Out, const std::string& Name, const TFields& Fields);

    const bool FJson;
    std::ostream& FOut;
    std::ostream& FErr;
};

// Text as a JSON string literal, quotes included; bytes that are not UTF-8 become U+FFFD.
std::string JsonString(const std::string& Text);

}  // namespace quorel::cli
