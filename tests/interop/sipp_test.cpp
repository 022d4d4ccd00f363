// Registration and OPTIONS against SIPp scenarios: the answers a standard registrar does
// not give on demand (a refused second attempt, 403, silence, 100 Trying first).
#include <gtest/gtest.h>

#include "interop/lab.h"
#include "sip/datetime.h"
#include "sip/sip.h"
#include "support/sippeer.h"

namespace quorel {
namespace {

class SippTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Engine = test::StartEngine(Handler, Clock);
    }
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

    void ExpectScenarioPassed()
    {
        EXPECT_EQ(Peer->Wait(), 0) << Peer->Log();
    }

    std::unique_ptr<lab::TSipp> Peer;
    std::shared_ptr<test::TRecordingHandler> Handler = std::make_shared<test::TRecordingHandler>();
    std::shared_ptr<TSipEngine> Engine;
    std::atomic<TDateTime> Clock{NowDateTime()};
};

TEST_F(SippTest, SecondChallengeEndsTheAttemptSilently)
{
    const ISipAccountPtr account = RegisterWith("reg_second_401.xml");
    ExpectScenarioPassed();
    EXPECT_TRUE(lab::WaitUntil([&] { return account->GetState() == rsDisconnected; }));
    EXPECT_TRUE(Handler->Events().empty());
}

TEST_F(SippTest, ForbiddenEndsTheAttemptWithNotification)
{
    const ISipAccountPtr account = RegisterWith("reg_403.xml");
    ExpectScenarioPassed();
    ASSERT_TRUE(Handler->WaitEvents(1));
    EXPECT_EQ(account->GetState(), rsDisconnected);
    EXPECT_EQ(Handler->Events(), std::vector<std::string>{"regbye"});
}

TEST_F(SippTest, LostAnswerTimesOutThroughMaintenance)
{
    const ISipAccountPtr account = RegisterWith("reg_lost.xml");
    ExpectScenarioPassed();
    Engine->CheckTimeouts();
    EXPECT_EQ(account->GetState(), rsConnecting);
    Clock = Clock.load() + SecondsToDateTime(21);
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

}  // namespace
}  // namespace quorel
