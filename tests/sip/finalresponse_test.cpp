// The reason phrase of the response that ends a call, as it reaches the user: the rest of
// the status line, printable and short, and nothing from a request or from another line.
#include <gtest/gtest.h>

#include <string>

#include "sip/call.h"
#include "sip/finalresponse.h"
#include "sip/sipmessage.h"
#include "support/sippeer.h"

namespace quorel {
namespace {

TEST(FinalResponse, ThePhraseIsTheRestOfTheStatusLine)
{
    const std::string longPhrase(150, 'x');
    struct TCase {
        const char* Name;
        std::string Text;
        std::string Expected;
    };
    const TCase cases[] = {
        {"usual", "SIP/2.0 486 Busy Here\r\nCSeq: 1 INVITE\r\n\r\n", "Busy Here"},
        {"blanks kept", "SIP/2.0 603  Decline  \r\n\r\n", " Decline  "},
        {"version in lower case", "sip/2.0 480 Temporarily Unavailable\r\n\r\n", "Temporarily Unavailable"},
        {"no phrase", "SIP/2.0 404\r\nVia: SIP/2.0/UDP 192.0.2.1\r\n\r\n", ""},
        {"no phrase, bare line end", "SIP/2.0 404\nVia: SIP/2.0/UDP 192.0.2.1\n\n", ""},
        {"control characters", std::string("SIP/2.0 499 A\tB\x7f") + '\0' + "C\r\n\r\n", "A B  C"},
        {"capped", "SIP/2.0 500 " + longPhrase + "\r\n\r\n", longPhrase.substr(0, 100)},
        {"a request", "BYE sip:alice@192.0.2.10 SIP/2.0\r\nCSeq: 2 BYE\r\n\r\n", ""},
        {"a short status", "SIP/2.0 40\r\n\r\n", ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(ReasonPhrase(TSipMessage(c.Text)), c.Expected);
    }
}

TEST(FinalResponse, KeptOnTheCallAsItsReason)
{
    TCall call(test::MakeTestAccount(), "", nullptr);
    KeepFinalResponse(call, TSipMessage("SIP/2.0 486 Busy Here\r\nCSeq: 1 INVITE\r\n\r\n"));
    EXPECT_EQ(call.GetReason(), "486");
    EXPECT_EQ(call.GetReasonPhrase(), "Busy Here");
    // A BYE ends a call without a status: nothing of the earlier one stays.
    KeepFinalResponse(call, TSipMessage("BYE sip:alice@192.0.2.10 SIP/2.0\r\nCSeq: 2 BYE\r\n\r\n"));
    EXPECT_EQ(call.GetReason(), "");
    EXPECT_EQ(call.GetReasonPhrase(), "");
}

}  // namespace
}  // namespace quorel
