// The end of a call as the command-line phone tells it: who ended it, and for a refusal
// its status with the reason phrase, never the bare answer to our own BYE or CANCEL.
#include <gtest/gtest.h>

#include "app/cli/callend.h"

namespace quorel::cli {
namespace {

// Flattens a TCallEnd into one comparable string: the event, then each field in Fields' order as
// key=text, with "#" after a Bare value. For example, event "call-failed" with a bare status 486
// and reason "Busy Here" gives "call-failed status=486# reason=Busy Here".
std::string Describe(const TCallEnd& End)
{
    std::string text = End.Event;
    for (const auto& [key, value] : End.Fields)
        text += " " + key + "=" + value.Text + (value.Bare ? "#" : "");
    return text;
}

TEST(CliCallEnd, SaysWhoEndedTheCallAndWhy)
{
    // Each case gives a name for the trace, the facts as given to DescribeCallEnd, and the
    // description expected back.
    struct TCase {
        const char* Name;
        TCallEndFacts Facts;
        const char* Expected;  // numbers marked with "#"
    };
    // Among these, a 100 or 200 to our BYE and a 487 to our CANCEL all read "hung up" with no
    // status. A status with no known phrase takes the peer's words, or "refused" when there are
    // none, while a known status uses the table's spelling over the peer's.
    const TCase cases[] = {
        {"we hung up, the BYE answered 200", {true, true, true, false, 200, ""}, "bye reason=hung up"},
        {"we hung up, a 100 to our BYE", {false, true, true, false, 100, ""}, "bye reason=hung up"},
        {"we gave up our call while it rang", {true, false, true, false, 0, ""}, "bye reason=hung up"},
        {"we cancelled, the far end answered 487", {true, false, true, false, 487, ""}, "bye reason=hung up"},
        {"we rejected a ringing call", {false, false, true, true, 0, ""}, "bye reason=rejected"},
        {"the far end hung up", {true, true, false, false, 0, ""}, "bye reason=hung up by the other side"},
        {"the caller hung up", {false, true, false, false, 0, ""}, "bye reason=hung up by the other side"},
        {"the caller gave up while it rang", {false, false, false, false, 0, ""}, "bye reason=the caller gave up"},
        {"the caller cancelled with 487",
         {false, false, false, false, 487, ""},
         "bye status=487# reason=Request Terminated"},
        {"busy", {true, false, false, false, 486, ""}, "call-failed status=486# reason=Busy Here"},
        {"declined everywhere", {true, false, false, false, 603, ""}, "call-failed status=603# reason=Decline"},
        {"no answer in time", {true, false, false, false, 408, ""}, "call-failed status=408# reason=Request Timeout"},
        {"a status without a known phrase",
         {true, false, false, false, 499, ""},
         "call-failed status=499# reason=refused"},
        {"a held call refused its re-INVITE",
         {true, true, false, false, 488, ""},
         "bye status=488# reason=Not Acceptable Here"},
        {"ended before an answer without a status",
         {true, false, false, false, 0, ""},
         "call-failed reason=ended before it was answered"},
        {"a known status in the peer's spelling",
         {true, false, false, false, 486, "Busy here"},
         "call-failed status=486# reason=Busy Here"},
        {"an unknown status in the peer's words",
         {true, false, false, false, 499, "Number Withdrawn"},
         "call-failed status=499# reason=Number Withdrawn"},
    };
    for (const TCase& c : cases) {
        // Puts the case's name into any failure message, so a failing row can be found among the
        // rest.
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Describe(DescribeCallEnd(c.Facts)), c.Expected);
    }
}

}  // namespace
}  // namespace quorel::cli
