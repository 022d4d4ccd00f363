// How the command-line phone tells the end of a call: "bye" for a call that ended, or
// "call-failed" for a call of ours that was never answered and that we did not give up,
// with the reason in words and, when a SIP refusal ended it, its status number.
#pragma once

#include <cstdint>
#include <string>

#include "app/cli/eventprinter.h"

namespace quorel::cli {

struct TCallEndFacts {
    bool Outgoing = false;
    bool Answered = false;
    bool EndedByUs = false;  // hangup, reject, or the phone leaving
    bool Rejected = false;   // an incoming call we refused while it rang
    int32_t Status = 0;      // of the final response that ended the call, 0 for a BYE
    std::string Phrase;      // that response's reason phrase, as the far end wrote it
};

struct TCallEnd {
    std::string Event;  // "bye" or "call-failed"
    TFields Fields;     // status (when a refusal ended it) and reason, for after the line
};

TCallEnd DescribeCallEnd(const TCallEndFacts& Facts);

// The reason phrase of a SIP status (RFC 3261 section 21 and its extensions), or "" for
// one without a known phrase.
std::string ReasonPhrase(int Status);

}  // namespace quorel::cli
