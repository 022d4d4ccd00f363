// Where an answer goes, by the top Via of its request and where the request came from.
#include "sip/viareply.h"

#include <gtest/gtest.h>

#include <string>

namespace quorel {
namespace {

// Only the first Via value counts. A received parameter replaces the sent-by host, rport sends the
// answer back to the source address and port even when received is present, a missing port means
// 5060, and without received a known source IP is used.
TEST(ReplyTarget, FollowsTheTopVia)
{
    const struct {
        const char* Name;
        const char* Via;
        const char* SourceIP;
        int32_t SourcePort;
        // An empty IP means ReplyTarget must return no target; Port is then unused.
        const char* IP;  // "" for none
        int32_t Port;
    } cases[] = {
        {"sent-by from its source", "Via: SIP/2.0/UDP 10.0.0.1:5070;branch=z9\r\n", "10.0.0.1", 5070, "10.0.0.1", 5070},
        {"no port: 5060", "v: SIP/2.0/UDP 10.0.0.1;branch=z9\r\n", "10.0.0.1", 40000, "10.0.0.1", 5060},
        // RFC 3261 section 18.2.1: a sent-by other than the source gets "received".
        {"another sent-by host: the source at the Via's port", "Via: SIP/2.0/UDP 192.168.1.5:5062\r\n", "203.0.113.9",
         40000, "203.0.113.9", 5062},
        {"host name", "Via: SIP/2.0/UDP pbx.example.org:5080;branch=z9\r\n", "203.0.113.9", 1, "203.0.113.9", 5080},
        {"received and a port", "Via: SIP/2.0/UDP 192.168.1.5:5062;received=198.51.100.2;branch=z9\r\n", "203.0.113.9",
         40000, "198.51.100.2", 5062},
        {"rport: back where it came from", "Via: SIP/2.0/UDP 192.168.1.5:5062;rport;branch=z9\r\n", "203.0.113.9",
         40001, "203.0.113.9", 40001},
        {"rport with a value and received", "Via: SIP/2.0/UDP h;received=198.51.100.2;rport=7\r\n", "203.0.113.9",
         40001, "203.0.113.9", 40001},
        {"only the first Via counts, also when one line lists two",
         "Via: SIP / 2.0 / UDP 10.0.0.1:5070 , SIP/2.0/UDP 10.0.0.2:9;rport\r\nVia: SIP/2.0/UDP 10.0.0.3;rport\r\n",
         "10.0.0.1", 6000, "10.0.0.1", 5070},
        {"IPv6 reference with a port", "Via: SIP/2.0/UDP [2001:db8::9]:5090;branch=z9\r\n", "10.0.0.1", 1, "10.0.0.1",
         5090},
        {"unknown source: a sent-by address", "Via: SIP/2.0/UDP 10.0.0.1:5070;rport\r\n", "", 0, "10.0.0.1", 5070},
        {"unknown source and a host name: none", "Via: SIP/2.0/UDP pbx.example.org\r\n", "", 0, "", 0},
        {"no Via at all: the source", "", "10.0.0.1", 7000, "10.0.0.1", 5060},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // An empty SourceIP with port 0 means the sender is unknown. Then only a numeric sent-by
        // gives a target, and a host name gives none.
        const auto target = ReplyTarget(c.Via, c.SourceIP, c.SourcePort);
        if (!*c.IP) {
            EXPECT_FALSE(target.has_value());
            continue;
        }
        ASSERT_TRUE(target.has_value());
        EXPECT_EQ(target->IP, c.IP);
        EXPECT_EQ(target->Port, c.Port);
    }
}

}  // namespace
}  // namespace quorel
