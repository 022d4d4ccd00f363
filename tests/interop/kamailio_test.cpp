// Registration against a real Kamailio registrar with digest authentication.
#include <gtest/gtest.h>

#include "interop/lab.h"
#include "sip/datetime.h"
#include "sip/sip.h"
#include "support/sippeer.h"

namespace quorel {
namespace {

using namespace std::chrono_literals;

class KamailioTest : public ::testing::Test {
protected:
    void StartEngine(int MaxExpires = 3600)
    {
        Registrar = std::make_unique<lab::TKamailio>(MaxExpires);
        Engine = std::dynamic_pointer_cast<TSipEngine>(CreateSipEngine(test::FreeUdpPort()));
        Engine->SetEventHandler(Handler);
        test::FollowTestClock(*Engine, Clock);
        Engine->SetActive(true);
    }

    ISipAccountPtr Add(const std::string& User, const std::string& Password)
    {
        return Engine->AddAccount("", "127.0.0.1:" + std::to_string(Registrar->Port()), User, Password, "");
    }

    bool WaitState(const ISipAccountPtr& Account, TAccountState State)
    {
        return lab::WaitUntil([&] { return Account->GetState() == State; });
    }

    bool Registered(const ISipAccountPtr& Account)
    {
        return Registrar->Locations().find(Account->GetContact()) != std::string::npos;
    }

    void TearDown() override
    {
        if (HasFailure() && Registrar)
            std::cerr << "registrar log:\n" << Registrar->Log();
        // The engine reads Clock on its socket thread: stop that thread before Clock goes.
        if (Engine && Engine->GetActive())
            Engine->SetActive(false);
    }

    std::unique_ptr<lab::TKamailio> Registrar;
    std::shared_ptr<test::TRecordingHandler> Handler = std::make_shared<test::TRecordingHandler>();
    std::shared_ptr<TSipEngine> Engine;
    std::atomic<TDateTime> Clock{NowDateTime()};
};

TEST_F(KamailioTest, RegistersRefreshesAndUnregistersWithQopAuth)
{
    StartEngine();
    const ISipAccountPtr account = Add("alice", "alice-secret");
    Engine->RegisterAccount(account);
    ASSERT_TRUE(WaitState(account, rsConnected)) << "state " << int(account->GetState());
    EXPECT_EQ(Handler->Events(), std::vector<std::string>{"regok"});
    EXPECT_TRUE(Registered(account)) << Registrar->Locations();

    // The refresh through the timeout maintenance keeps the binding.
    Clock = Clock.load() + SecondsToDateTime(601);
    Engine->CheckTimeouts();
    ASSERT_TRUE(Handler->WaitEvents(2));
    EXPECT_EQ(account->GetState(), rsConnected);
    EXPECT_TRUE(Registered(account));

    Engine->UnRegisterAccount(account);
    ASSERT_TRUE(Handler->WaitEvents(3));
    EXPECT_EQ(Handler->Events().back(), "regbye");
    EXPECT_TRUE(WaitState(account, rsDisconnected));  // the un-REGISTER was challenged and answered
    EXPECT_TRUE(lab::WaitUntil([&] { return !Registered(account); })) << Registrar->Locations();
}

// Quitting: the registrar challenges each un-REGISTER, and the phone answers before its
// socket closes, so no binding points at a phone that is gone.
TEST_F(KamailioTest, DeactivationLeavesNoBindingBehind)
{
    StartEngine();
    const ISipAccountPtr alice = Add("alice", "alice-secret");  // 401 with qop
    const ISipAccountPtr bob = Add("bob", "bob-secret");        // 401 without qop
    Engine->RegisterAccount(alice);
    Engine->RegisterAccount(bob);
    ASSERT_TRUE(WaitState(alice, rsConnected));
    ASSERT_TRUE(WaitState(bob, rsConnected));
    ASSERT_TRUE(Registered(alice) && Registered(bob)) << Registrar->Locations();
    Engine->SetActive(false);
    EXPECT_EQ(alice->GetState(), rsDisconnected);
    EXPECT_EQ(bob->GetState(), rsDisconnected);
    const std::string locations = Registrar->Locations();
    EXPECT_EQ(locations.find(alice->GetContact()), std::string::npos) << locations;
    EXPECT_EQ(locations.find(bob->GetContact()), std::string::npos) << locations;
}

// The user's other phone (SIPp registered as alice) keeps its binding when this phone
// quits; only the user's explicit request clears every binding.
TEST_F(KamailioTest, QuittingLeavesTheUsersOtherPhonesRegistered)
{
    StartEngine();
    lab::TSipp otherPhone("reg_other_phone.xml", 0, "127.0.0.1:" + std::to_string(Registrar->Port()));
    const std::string otherContact = "sip:alice@127.0.0.1:" + std::to_string(otherPhone.Port());
    const auto otherRegistered = [&] { return Registrar->Locations().find(otherContact) != std::string::npos; };
    ASSERT_TRUE(lab::WaitUntil(otherRegistered)) << Registrar->Locations() << otherPhone.Log();

    const ISipAccountPtr alice = Add("alice", "alice-secret");
    Engine->RegisterAccount(alice);
    ASSERT_TRUE(WaitState(alice, rsConnected));
    ASSERT_TRUE(Registered(alice)) << Registrar->Locations();
    Engine->SetActive(false);  // quitting: the challenged un-REGISTER is answered before it returns
    EXPECT_EQ(alice->GetState(), rsDisconnected);
    EXPECT_FALSE(Registered(alice)) << Registrar->Locations();
    EXPECT_TRUE(otherRegistered()) << Registrar->Locations();

    // Asked for, the wildcard removes the other phone's binding too.
    Engine->SetActive(true);
    const ISipAccountPtr again = Add("alice", "alice-secret");
    Engine->RegisterAccount(again);
    ASSERT_TRUE(WaitState(again, rsConnected));
    Engine->UnRegisterAllBindings(again);
    EXPECT_TRUE(WaitState(again, rsDisconnected));
    EXPECT_TRUE(lab::WaitUntil([&] { return !otherRegistered() && !Registered(again); })) << Registrar->Locations();
}

// A wrong password on the first try is refused and reported with the registrar's answer.
TEST_F(KamailioTest, WrongPasswordEndsDisconnectedWithTheRefusal)
{
    StartEngine();
    const ISipAccountPtr account = Add("alice", "not-the-password");
    Engine->RegisterAccount(account);
    ASSERT_TRUE(WaitState(account, rsDisconnected));
    ASSERT_TRUE(Handler->WaitEvents(1));
    EXPECT_EQ(Handler->Events(), std::vector<std::string>{"regbye"});
    EXPECT_EQ(Handler->Failures(), std::vector<std::string>{"401 Unauthorized"});
    EXPECT_FALSE(Registered(account));
}

TEST_F(KamailioTest, RegistersWithoutQopAndAgainstAProxyChallenge)
{
    StartEngine();
    const ISipAccountPtr bob = Add("bob", "bob-secret");        // 401 without qop
    const ISipAccountPtr carol = Add("carol", "carol-secret");  // 407 with qop
    Engine->RegisterAccount(bob);
    Engine->RegisterAccount(carol);
    EXPECT_TRUE(WaitState(bob, rsConnected)) << "bob " << int(bob->GetState());
    EXPECT_TRUE(WaitState(carol, rsConnected)) << "carol " << int(carol->GetState());
    EXPECT_TRUE(Registered(bob));
    EXPECT_TRUE(Registered(carol));

    // Both un-REGISTERs are challenged the same way and leave no binding behind.
    Engine->UnRegisterAccount(bob);
    Engine->UnRegisterAccount(carol);
    EXPECT_TRUE(WaitState(bob, rsDisconnected)) << "bob " << int(bob->GetState());
    EXPECT_TRUE(WaitState(carol, rsDisconnected)) << "carol " << int(carol->GetState());
    EXPECT_TRUE(lab::WaitUntil([&] { return !Registered(bob) && !Registered(carol); })) << Registrar->Locations();
}

TEST_F(KamailioTest, RenewsBeforeAShorterGrantedLifetimeRunsOut)
{
    StartEngine(300);
    const ISipAccountPtr account = Add("alice", "alice-secret");
    Engine->RegisterAccount(account);
    ASSERT_TRUE(WaitState(account, rsConnected));
    EXPECT_EQ(Engine->RefreshInterval(account), 150);
    Clock = Clock.load() + SecondsToDateTime(151);
    Engine->CheckTimeouts();
    // A second "registered" comes only from the renewal's answer (reading the state right
    // after the check would race with Kamailio's quick answer).
    ASSERT_TRUE(Handler->WaitEvents(2));
    EXPECT_EQ(Handler->Events(), (std::vector<std::string>{"regok", "regok"}));
    EXPECT_TRUE(WaitState(account, rsConnected));
}

TEST_F(KamailioTest, LearnsThePublicAddressByStunBeforeRegistering)
{
    lab::TStunServer stun;
    StartEngine();
    const ISipAccountPtr account = Engine->AddAccount(
        lab::TStunServer::kAddress, "127.0.0.1:" + std::to_string(Registrar->Port()), "alice", "alice-secret", "");
    account->SetLocalIP("192.0.2.1");  // what the phone would announce without STUN
    Engine->RegisterAccount(account);
    EXPECT_EQ(account->GetSTUNIP(), lab::TStunServer::kAddress);
    ASSERT_TRUE(WaitState(account, rsConnected)) << "state " << int(account->GetState()) << "\n" << stun.Log();
    const std::string mapped = account->GetMappedLocalIP();
    EXPECT_EQ(mapped.rfind("127.", 0), 0u) << mapped;
    EXPECT_EQ(account->GetContact(), "sip:alice@" + mapped + ":" + std::to_string(Engine->GetLocalPort()));
    EXPECT_TRUE(Registered(account)) << Registrar->Locations();
}

}  // namespace
}  // namespace quorel
