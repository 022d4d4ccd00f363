// Service records from a real name server on loopback: the order of the targets, their
// ports, the fallback to a name's own addresses, and names and servers that give nothing.
#include <gtest/gtest.h>

#include <chrono>

#include "interop/lab.h"
#include "net/srvresolver.h"
#include "sip/datetime.h"
#include "sip/sip.h"
#include "support/handler.h"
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

// The phone's account on a domain with two registrars in its service records: it registers
// to the first, and when the first stops answering, to the second, without reporting an
// outage in between.
TEST(Dns, PhoneRegistersToTheFirstTargetAndToTheSecondWhenTheFirstStops)
{
    test::TSipPeer first, second;
    lab::TNameServer names({
        "srv-host=_sip._udp.failover.test,first.failover.test," + std::to_string(first.Port()) + ",10,0",
        "srv-host=_sip._udp.failover.test,second.failover.test," + std::to_string(second.Port()) + ",20,0",
        "host-record=first.failover.test,127.0.0.1",
        "host-record=second.failover.test,127.0.0.1",
    });
    std::atomic<TDateTime> clock{46000.5};
    const auto handler = std::make_shared<test::TRecordingHandler>();
    const auto engine = test::StartEngine(handler, clock);
    test::ReplaceHook(*engine, &TSipEngineHooks::ServerLookup, [&names](const std::string& Name) {
        return TSrvResolver(TResolverOptions{{names.Address()}, 1000ms, 2, 1}).ResolveServer(Name);
    });
    first.Talk(engine->GetLocalPort(), handler);
    second.Talk(engine->GetLocalPort(), handler);

    const ISipAccountPtr account = engine->AddAccount("", "failover.test", "100", "secret", "");
    engine->RegisterAccount(account);
    first.Expect("REGISTER sip:failover.test ").Reply("200 OK");
    ASSERT_EQ(account->GetState(), rsConnected) << names.Log();

    clock += SecondsToDateTime(601);
    engine->CheckTimeouts();
    first.Expect("REGISTER ");  // the first registrar has stopped
    clock += SecondsToDateTime(33);
    engine->CheckTimeouts();
    second.Expect("REGISTER sip:failover.test ").Reply("200 OK");
    EXPECT_EQ(account->GetState(), rsConnected);
    EXPECT_EQ(handler->Events(), (std::vector<std::string>{"regok", "regok"}));
    account->SetState(rsDisconnected);  // nothing to un-register when the test ends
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
