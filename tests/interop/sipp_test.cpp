// Registration and OPTIONS against SIPp scenarios: the answers a standard registrar does
// not give on demand (a refused second attempt, 403, silence, 100 Trying first).
#include <gtest/gtest.h>

#include "base/error.h"
#include "interop/lab.h"
#include "sip/datetime.h"
#include "sip/sip.h"
#include "support/sippeer.h"

namespace quorel {
namespace {

class SippTest : public ::testing::Test {
protected:
    void SetUp() override { Engine = test::StartEngine(Handler, Clock); }
    // The engine reads Clock on its socket thread: stop that thread before Clock goes.
    void TearDown() override
    {
        if (Engine && Engine->GetActive())
            Engine->SetActive(false);
    }

    // Starts the registrar scenario and registers alice with it.
    ISipAccountPtr RegisterWith(const std::string& Scenario)
    {
        Peer = std::make_unique<lab::TSipp>(Scenario);
        const ISipAccountPtr account =
            Engine->AddAccount("", "127.0.0.1:" + std::to_string(Peer->Port()), "alice", "alice-secret", "");
        Engine->RegisterAccount(account);
        return account;
    }

    void ExpectScenarioPassed() { EXPECT_EQ(Peer->Wait(), 0) << Peer->Log(); }

    // A call to bob at a SIPp callee playing Scenario, from an account on that callee's
    // address, with a pool of one RTP port so that the port shows whether the call is still
    // listed. Returns once the call rings.
    ISipCallPtr CallRinging(const std::string& Scenario, ISipAccountPtr& Account)
    {
        Peer = std::make_unique<lab::TSipp>(Scenario);
        Account = Engine->AddAccount("", "127.0.0.1:" + std::to_string(Peer->Port()), "alice", "alice-secret", "");
        Account->SetState(rsConnected);
        const int32_t rtp = test::FreeEvenPortPair();
        Engine->SetRtpPortMin(rtp);
        Engine->SetRtpPortMax(rtp);
        const ISipCallPtr call = Engine->AddCall(Account, "bob", 0, 0);
        EXPECT_TRUE(lab::WaitUntil([&] { return call->GetState() == csRinging; }, std::chrono::seconds(20)))
            << Peer->Log();
        return call;
    }

    // Hangs up Call while it rings (a CANCEL) and waits until the scenario has passed and
    // the call is over.
    void CancelRinging(const ISipCallPtr& Call)
    {
        Engine->EndCall(Call);
        ExpectScenarioPassed();
        EXPECT_TRUE(lab::WaitUntil([&] { return Call->GetState() == csInactive; }, std::chrono::seconds(20)));
        EXPECT_TRUE(lab::WaitUntil([&] { return Handler->Count("bye") == 1; }, std::chrono::seconds(20)));
    }

    // Whether the pool's one RTP port is free: a call can be placed, and is let go at once.
    bool PortIsFree(const ISipAccountPtr& Account)
    {
        try {
            Engine->ReleaseCall(Engine->AddCall(Account, "carol", 0, 0));
            return true;
        } catch (const Error&) {
            return false;
        }
    }

    std::unique_ptr<lab::TSipp> Peer;
    std::shared_ptr<test::TRecordingHandler> Handler = std::make_shared<test::TRecordingHandler>();
    std::shared_ptr<TSipEngine> Engine;
    std::atomic<TDateTime> Clock{NowDateTime()};
};

// A challenge to our credentials refuses them: the attempt ends, reported with the status.
TEST_F(SippTest, SecondChallengeEndsTheAttemptWithTheRefusal)
{
    const ISipAccountPtr account = RegisterWith("reg_second_401.xml");
    ExpectScenarioPassed();
    ASSERT_TRUE(Handler->WaitEvents(1));
    EXPECT_EQ(account->GetState(), rsDisconnected);
    EXPECT_EQ(Handler->Events(), std::vector<std::string>{"regbye"});
    EXPECT_EQ(Handler->Failures(), std::vector<std::string>{"401 Unauthorized"});
}

TEST_F(SippTest, ForbiddenEndsTheAttemptWithNotification)
{
    const ISipAccountPtr account = RegisterWith("reg_403.xml");
    ExpectScenarioPassed();
    ASSERT_TRUE(Handler->WaitEvents(1));
    EXPECT_EQ(account->GetState(), rsDisconnected);
    EXPECT_EQ(Handler->Events(), std::vector<std::string>{"regbye"});
    EXPECT_EQ(Handler->Failures(), std::vector<std::string>{"403 Forbidden"});
}

TEST_F(SippTest, LostAnswerTimesOutThroughMaintenance)
{
    const ISipAccountPtr account = RegisterWith("reg_lost.xml");
    ExpectScenarioPassed();
    Engine->CheckTimeouts();
    EXPECT_EQ(account->GetState(), rsConnecting);
    Clock = Clock.load() + SecondsToDateTime(33);
    Engine->CheckTimeouts();
    EXPECT_EQ(account->GetState(), rsDisconnected);
    EXPECT_EQ(Handler->Events(), std::vector<std::string>{"regbye"});
}

TEST_F(SippTest, TryingBeforeOkRegistersOnce)
{
    const ISipAccountPtr account = RegisterWith("reg_trying.xml");
    ExpectScenarioPassed();
    ASSERT_TRUE(Handler->WaitEvents(1));
    EXPECT_EQ(account->GetState(), rsConnected);
    EXPECT_TRUE(Handler->WaitLogs(2));  // the 100 Trying and the 200 OK were both handled
    EXPECT_EQ(Handler->Events(), std::vector<std::string>{"regok"});
}

TEST_F(SippTest, OptionsAnsweredWithAcceptAndAllow)
{
    const int port = test::FreeUdpPort();
    Engine->AddAccount("", "127.0.0.1:" + std::to_string(port), "alice", "alice-secret", "");
    Peer = std::make_unique<lab::TSipp>("options_uac.xml", port, "127.0.0.1:" + std::to_string(Engine->GetLocalPort()));
    ExpectScenarioPassed();
}

// We cancel a ringing call; the callee answers the CANCEL but its 487 to the INVITE is
// lost. The call is over at once and leaves the list, with its port, after the setup time.
TEST_F(SippTest, CancelledCallWhoseFinalAnswerIsLostIsSweptAfterTheSetupTime)
{
    ISipAccountPtr account;
    CancelRinging(CallRinging("uas_cancel_487_lost.xml", account));
    EXPECT_FALSE(PortIsFree(account)) << "still listed with its port";
    Clock = Clock.load() + SecondsToDateTime(119);
    Engine->CheckTimeouts();
    EXPECT_FALSE(PortIsFree(account)) << "swept before the setup time";
    Clock = Clock.load() + SecondsToDateTime(2);
    Engine->CheckTimeouts();
    EXPECT_TRUE(PortIsFree(account));
    EXPECT_EQ(Handler->Count("bye"), 1);
    EXPECT_EQ(Handler->Count("inviteok"), 0);
}

// The callee answers while our CANCEL is on its way; the answer reaches us before the
// CANCEL's own answer (which is then lost) or after it. Either way the callee's dialog is
// set up, so it gets an ACK and then a BYE with its tag (the scenarios check both, in
// that order); the phone never reports the call as answered, and the call is released
// with its port.
TEST_F(SippTest, AnswerThatCrossesOurCancelIsAcknowledgedAndHungUp)
{
    for (const char* scenario : {"uas_answer_crosses_cancel.xml", "uas_answer_after_cancel_ok.xml"}) {
        SCOPED_TRACE(scenario);
        Handler->Clear();
        ISipAccountPtr account;
        CancelRinging(CallRinging(scenario, account));
        EXPECT_TRUE(lab::WaitUntil([&] { return PortIsFree(account); }));
        EXPECT_EQ(Handler->Count("inviteok"), 0);
        EXPECT_EQ(Handler->Count("bye"), 1);
    }
}

}  // namespace
}  // namespace quorel
