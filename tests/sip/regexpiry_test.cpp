// The lifetime a registrar granted, found in its 200 OK to REGISTER.
#include <gtest/gtest.h>

#include "sip/regexpiry.h"

namespace quorel {
namespace {

TEST(RegExpiry, GrantedLifetimeFollowsOurBindingEvenWhenRewritten)
{
    // The cases vary how the registrar echoes this binding back.
    const std::string ours = "sip:alice@192.0.2.10:5075";
    struct TCase {
        const char* Name;
        std::string Headers;
        int32_t Granted;
    };
    // The Contact's expires parameter beats the Expires header: 60, not 3600. Matching survives a
    // changed port, the compact header name "m", "Expires" in another case and a comma inside a
    // quoted display name. When no contact matches, the shortest lifetime wins: min(300, 60) = 60.
    // With nothing found the result is -1, and text after the blank line is never scanned.
    const TCase cases[] = {
        {"verbatim", "Contact: <sip:alice@192.0.2.10:5075>;expires=60\r\nExpires: 3600\r\n", 60},
        {"port rewritten by NAT handling", "Contact: <sip:alice@192.0.2.10:40123;ob>;expires=60\r\n", 60},
        {"ours among other devices",
         "Contact: <sip:alice@198.51.100.9:5060>;expires=3000, "
         "<sip:alice@192.0.2.10:5075;transport=udp>;expires=90\r\n",
         90},
        {"ours on a line of its own",
         "Contact: <sip:alice@198.51.100.9>;expires=3000\r\n"
         "m: <sip:alice@192.0.2.10:5075>;q=1;Expires=120\r\n",
         120},
        {"a display name with a comma",
         "Contact: \"Alice, desk\" <sip:alice@198.51.100.9>;expires=3000,<sip:alice@192.0.2.10:5075>;expires=45\r\n",
         45},
        {"rewritten beyond recognition: the shortest",
         "Contact: <sip:alice@203.0.113.5:1024>;expires=300, "
         "<sip:alice@198.51.100.9>;expires=60\r\n",
         60},
        {"no expires parameter: the header", "Contact: <sip:alice@192.0.2.10:5075>\r\nExpires: 600\r\n", 600},
        {"nothing", "Contact: <sip:alice@192.0.2.10:5075>\r\n", -1},
        {"body is not read", "Content-Length: 30\r\n\r\nContact: <sip:alice@x>;expires=5", -1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // The final "\r\n" ends the header block, so in the last case the Contact goes into the
        // body.
        EXPECT_EQ(GrantedExpires("SIP/2.0 200 OK\r\nCSeq: 2 REGISTER\r\n" + c.Headers + "\r\n", ours), c.Granted);
    }
}

TEST(RegExpiry, RenewalComesAtHalfTheGrant)
{
    // The result is half the grant, capped by the second argument. A grant of 60 gives 30, and
    // 3600 gives 1800, capped to 600. A grant of 1 gives 1, not the 0 that integer halving would
    // give.
    EXPECT_EQ(RefreshSecondsFor(60, 600), 30);
    EXPECT_EQ(RefreshSecondsFor(3600, 600), 600);
    EXPECT_EQ(RefreshSecondsFor(1, 600), 1);
}

}  // namespace
}  // namespace quorel
