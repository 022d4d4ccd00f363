/*
 * Turns the facts of an ended call into the event the command-line phone prints. DescribeCallEnd
 * chooses "call-failed" for an outgoing call that was never answered and that we did not end
 * ourselves, and "bye" otherwise. It then adds one reason field, preceded by a status field only
 * when a final response from 300 to 699 ended a call we did not end. ReasonPhrase supplies the
 * standard wording for such a status from a fixed table.
 */
#include "app/cli/callend.h"

#include <map>

namespace quorel::cli {

std::string ReasonPhrase(int Status)
{
    // Built once on first use and shared by every later call; a status missing from the table,
    // such as 499, gives an empty phrase.
    static const std::map<int, const char*> phrases = {
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Moved Temporarily"},
        {305, "Use Proxy"},
        {380, "Alternative Service"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {410, "Gone"},
        {413, "Request Entity Too Large"},
        {414, "Request-URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Unsupported URI Scheme"},
        {420, "Bad Extension"},
        {421, "Extension Required"},
        {423, "Interval Too Brief"},
        {480, "Temporarily Unavailable"},
        {481, "Call/Transaction Does Not Exist"},
        {482, "Loop Detected"},
        {483, "Too Many Hops"},
        {484, "Address Incomplete"},
        {485, "Ambiguous"},
        {486, "Busy Here"},
        {487, "Request Terminated"},
        {488, "Not Acceptable Here"},
        {491, "Request Pending"},
        {493, "Undecipherable"},
        {500, "Server Internal Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Server Time-out"},
        {505, "Version Not Supported"},
        {513, "Message Too Large"},
        {600, "Busy Everywhere"},
        {603, "Decline"},
        {604, "Does Not Exist Anywhere"},
        {606, "Not Acceptable"},
    };
    const auto found = phrases.find(Status);
    return found == phrases.end() ? "" : found->second;
}

TCallEnd DescribeCallEnd(const TCallEndFacts& Facts)
{
    TCallEnd end;
    // The answers that ended a call we hung up (200, or a 100 to our BYE) say nothing
    // of why it ended; only a refusal does.
    const int32_t status = Facts.Status;
    const bool refused = status >= 300 && status <= 699;
    // A refusal keeps this event: a 486 to our outgoing call prints call-failed with status 486
    // and reason Busy Here.
    const bool failed = Facts.Outgoing && !Facts.Answered && !Facts.EndedByUs;
    end.Event = failed ? "call-failed" : "bye";
    // Our own ending wins over any status: an outgoing call we cancel while it rings prints bye
    // with reason hung up, not call-failed.
    if (Facts.EndedByUs) {
        end.Fields.emplace_back("reason", Facts.Rejected ? "rejected" : "hung up");
        return end;
    }
    if (refused) {
        // The standard's words where it has them, so that the text does not depend on the
        // peer's spelling; else the peer's own.
        std::string phrase = ReasonPhrase(status);
        // Example: status 486 gives Busy Here whatever the peer wrote; status 499 with an empty
        // peer phrase gives refused.
        if (phrase.empty())
            phrase = Facts.Phrase.empty() ? "refused" : Facts.Phrase;
        end.Fields.emplace_back("status", status);
        end.Fields.emplace_back("reason", phrase);
        return end;
    }
    if (failed)
        end.Fields.emplace_back("reason", "ended before it was answered");
    else if (!Facts.Outgoing && !Facts.Answered)
        end.Fields.emplace_back("reason", "the caller gave up");
    else
        end.Fields.emplace_back("reason", "hung up by the other side");
    return end;
}

}  // namespace quorel::cli
