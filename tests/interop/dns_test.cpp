// Service records from a real name server on loopback: the order of the targets, their
// ports, the fallback to a name's own addresses, and names and servers that give nothing.
#include <gtest/gtest.h>

#include <chrono>

#include "interop/lab.h"
#include "net/srvresolver.h"
#include "support/sippeer.h"

namespace quorel {
namespace {

using namespace std::chrono_literals;

class DnsTest : public ::testing::Test {
protected:
    lab::TNameServer Server{{
        "srv-host=_sip._udp.two.test,first.two.test,5070,10,0",
        "srv-host=_sip._udp.two.test,second.two.test,5080,20,0",
        "host-record=first.two.test,127.0.0.2",
        "host-record=second.two.test,127.0.0.3",
        "host-record=plain.test,127.0.0.4",
        "srv-host=_sip._udp.none.test",
        "host-record=none.test,127.0.0.5",
        "srv-host=_sip._udp.lost.test,nowhere.lost.test,5090,10,0",
        "host-record=lost.test,127.0.0.6",
    }};
    TSrvResolver Resolver{TResolverOptions{{Server.Address()}, 1000ms, 2, 1}};
};

TEST_F(DnsTest, ServiceRecordsGiveTargetsByPriorityOnTheirPorts)
{
    const auto records = Resolver.LookupSrv("two.test");
    ASSERT_EQ(records.size(), 2u) << Server.Log();
    EXPECT_EQ(records[0].Target, "first.two.test");
    EXPECT_EQ(records[0].Port, 5070);
    EXPECT_EQ(records[1].Priority, 20);
    EXPECT_EQ(Resolver.ResolveServer("two.test"), (std::vector<TSipTarget>{{"127.0.0.2", 5070}, {"127.0.0.3", 5080}}));
}

// Without service records a name's own address is used on the standard port; with
// records, never, even when their targets have no address; a record with the target "."
// says there is no SIP service at that name.
TEST_F(DnsTest, NamesWithoutRecordsOrAddresses)
{
    const struct {
        const char* Name;
        std::vector<TSipTarget> Targets;
    } cases[] = {
        {"plain.test", {{"127.0.0.4", 5060}}},
        {"none.test", {{"127.0.0.5", 5060}}},
        {"lost.test", {}},
        {"unknown.test", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Resolver.ResolveServer(c.Name), c.Targets) << c.Name << "\n" << Server.Log();
}

TEST(Dns, SilentNameServerGivesNothingAfterItsTimeout)
{
    const int port = test::FreeUdpPort();
    test::TSipPeer silent("127.0.0.1", port);  // takes the queries and never answers
    TSrvResolver resolver(TResolverOptions{{"127.0.0.1:" + std::to_string(port)}, 200ms, 1, 1});
    EXPECT_TRUE(resolver.ResolveServer("two.test").empty());
    EXPECT_TRUE(silent.Receive(0).has_value()) << "the query went to the given server";
}

}  // namespace
}  // namespace quorel
