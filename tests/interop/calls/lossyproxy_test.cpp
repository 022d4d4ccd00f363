// Kamailio between two engines of ours, both behind the lab's relay: what the proxy sends
// again when an answer or an ACK goes missing is absorbed (one call, one notification,
// media started once on each side), and a registrar that goes away and comes back gets the
// phone again on its own, reported once each way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "interop/calls/calllab.h"
#include "interop/calls/ourphone.h"
#include "interop/lossyrelay.h"
#include "sip/datetime.h"
#include "support/sippeer.h"

namespace quorel {
namespace {

using namespace std::chrono_literals;
using lab::TLossyRelay;
using lab::TOurPhone;

bool StartsWith(const std::string& Text, const std::string& Start)
{
    return Text.rfind(Start, 0) == 0;
}

bool IsInviteResponse(const std::string& Datagram, const std::string& Status)
{
    return StartsWith(Datagram, "SIP/2.0 " + Status) && Datagram.find(" INVITE\r\n") != std::string::npos;
}

class LossyProxy : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (HasFailure())
            std::cerr << "proxy log:\n" << Proxy.LogTail();
    }
    TLossyRelay Relay{"127.0.0.1", 0, {}, 1};
    lab::TProxy Proxy{lab::kCallUsers, &Relay};
};

// Which answer is held back on the way.
struct TLoss {
    const char* Name;
    TLossyRelay::TDirection Direction;
    const char* What;  // "provisional" or "200"
    int Times;         // how many of them are dropped before the rest go through
};

TEST_F(LossyProxy, CopiesFromTheProxyAreAbsorbed)
{
    const TLoss rows[] = {
        // The proxy sends the INVITE again until the callee's provisional answer arrives.
        {"callee's provisional answers lost", TLossyRelay::dToServer, "provisional", 3},
        {"200 to the caller lost", TLossyRelay::dToPhone, "200", 2},
    };
    for (const TLoss& row : rows) {
        for (const bool aliceCalls : {true, false}) {
            SCOPED_TRACE(std::string(row.Name) + (aliceCalls ? ", alice calls" : ", carol calls"));
            TOurPhone alice(Relay.Server(), "alice", "alice-secret", true, true);
            TOurPhone carol(Relay.Server(), "carol", "carol-secret", true, true);
            TOurPhone& caller = aliceCalls ? alice : carol;
            TOurPhone& callee = aliceCalls ? carol : alice;
            auto left = std::make_shared<std::atomic<int>>(row.Times);
            const std::string what = row.What;
            Relay.SetFilter(
                [=, direction = row.Direction](TLossyRelay::TDirection Direction, const std::string& Datagram) {
                    if (Direction != direction || *left <= 0)
                        return false;
                    const bool match = IsInviteResponse(Datagram, what == "provisional" ? "1" : "200");
                    return match && (*left)-- > 0;
                });

            const ISipCallPtr out = caller.Engine->AddCall(caller.Account, aliceCalls ? "carol" : "alice", 0, 0);
            const ISipCallPtr in = callee.WaitInvite();
            ASSERT_TRUE(in);
            if (what == "provisional") {
                ASSERT_TRUE(lab::WaitUntil([&] { return *left == 0; })) << "the proxy did not send the INVITE again";
            }
            callee.Engine->AnswerCall(in);
            ASSERT_TRUE(lab::WaitState(out, csActive, 20s));
            ASSERT_TRUE(lab::WaitState(in, csActive, 20s));
            // The callee sends its lost 200 again within 4 s of the first.
            EXPECT_TRUE(lab::WaitUntil([&] { return *left == 0; }, 20s));
            // The hang-up comes after every copy: what they changed shows by then.
            callee.Engine->EndCall(in);
            EXPECT_TRUE(lab::WaitState(out, csInactive, 20s));
            EXPECT_TRUE(lab::WaitUntil([&] {
                return caller.Handler->Count("stopmedia") > 0 && callee.Handler->Count("stopmedia") > 0 &&
                       caller.Handler->Count("bye") > 0 && callee.Handler->Count("bye") > 0;
            }));
            EXPECT_EQ(callee.Handler->Count("invite"), 1);
            EXPECT_EQ(callee.Handler->Count("startmedia"), 1);
            EXPECT_EQ(caller.Handler->Count("inviteok"), 1);
            EXPECT_EQ(caller.Handler->Count("startmedia"), 1);
            EXPECT_LE(caller.Handler->Count("ringback"), 1);
            EXPECT_EQ(caller.Handler->Count("bye"), 1);
            EXPECT_EQ(callee.Handler->Count("bye"), 1);
            EXPECT_EQ(callee.Handler->Count("stopmedia"), 1);
            EXPECT_EQ(caller.Handler->Count("stopmedia"), 1);
        }
    }
}

// The registrar is cut off (the link goes down both ways) while a second account of the
// same engine reaches it directly: the refresh of the first goes unanswered, it is
// reported offline once, tried again within the backoff, and reported back once when the
// link returns, even when answers to the REGISTERs of the outage come in after the next
// attempt has started. The engine's time is the test's clock.
TEST_F(LossyProxy, RegistrarThatComesBackGetsThePhoneAgain)
{
    TOurPhone phone(Relay.Server(), "alice", "alice-secret");
    const ISipAccountPtr carol = phone.Engine->AddAccount("", Proxy.Server(), "carol", "carol-secret", "");
    phone.Engine->RegisterAccount(carol);
    ASSERT_TRUE(lab::WaitUntil([&] { return carol->GetState() == rsConnected; }));
    const auto step = [&](double Seconds) {
        phone.Clock = phone.Clock.load() + SecondsToDateTime(Seconds);
        phone.Engine->RunTimers();
        phone.Engine->CheckTimeouts();
    };

    Relay.SetBlackHole(true);
    step(601);  // the refresh of both
    ASSERT_TRUE(lab::WaitUntil([&] { return carol->GetState() == rsConnected; }));
    for (int second = 0; second < 40 && phone.Account->GetState() != rsDisconnected; ++second)
        step(1);
    ASSERT_EQ(phone.Account->GetState(), rsDisconnected);
    EXPECT_EQ(phone.Handler->AccountEvents("alice"), (std::vector<std::string>{"regok", "regbye"}));

    // Tried again within 30 s, and every step after it, while the link is down: reported once.
    for (int second = 0; second < 200; ++second)
        step(1);
    EXPECT_EQ(phone.Account->GetState(), rsDisconnected);
    EXPECT_EQ(phone.Handler->AccountEvents("alice"), (std::vector<std::string>{"regok", "regbye"}));
    EXPECT_TRUE(lab::WaitUntil([&] { return Relay.Dropped(TLossyRelay::dToServer) > 3; }));

    Relay.SetBlackHole(false);
    // The next retry comes at most 10 min later (the longest step of the backoff).
    for (int second = 0; second < 620 && phone.Account->GetState() != rsConnected; ++second) {
        step(1);
        // Its answers come over the real link: the challenge and the acceptance.
        lab::WaitUntil(
            [&] { return phone.Account->GetState() == rsConnected || phone.Account->GetState() == rsDisconnected; },
            2s);
    }
    ASSERT_TRUE(lab::WaitUntil([&] { return phone.Account->GetState() == rsConnected; })) << phone.Handler->Received();
    EXPECT_EQ(phone.Handler->AccountEvents("alice"), (std::vector<std::string>{"regok", "regbye", "regok"}));
    for (const std::string& event : phone.Handler->AccountEvents("carol"))
        EXPECT_EQ(event, "regok");
    EXPECT_NE(Proxy.Locations().find("sip:alice@"), std::string::npos);
}

}  // namespace
}  // namespace quorel
