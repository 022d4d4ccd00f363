// The engine over real loopback UDP: a peer socket plays registrar (and STUN server),
// answers what the engine sends, and the tests check states, notifications and the wire.
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "base/error.h"
#include "sip/datetime.h"
#include "sip/lockguard.h"
#include "sip/md5.h"
#include "sip/sip.h"
#include "sip/sipmessage.h"
#include "support/sippeer.h"
#include "support/wait.h"

namespace quorel {
namespace {

using test::Challenge;
using test::DigestParam;
using test::Header;
using test::Reply;
using test::TReceived;
using test::TRecordingHandler;
using test::TSipPeer;

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Engine = test::StartEngine(Handler, Clock);
        Account = Engine->AddAccount("", "127.0.0.1:" + std::to_string(Registrar.Port()), "100", "secret", "");
        Registrar.Talk(Engine->GetLocalPort(), Handler);
    }

    // Nothing is left to un-register: the engine stops without waiting two seconds for an
    // answer the registrar never gives.
    void TearDown() override { Account->SetState(rsDisconnected); }

    // A fresh handler, then a registration (or un-registration) of the account from
    // rsDisconnected; returns the handler, which hears only of this attempt.
    std::shared_ptr<TRecordingHandler> StartAttempt(bool Unregister)
    {
        Handler = std::make_shared<TRecordingHandler>();
        Engine->SetEventHandler(Handler);
        Registrar.Talk(Engine->GetLocalPort(), Handler);
        Account->SetState(rsDisconnected);
        if (Unregister)
            Engine->UnRegisterAccount(Account);
        else
            Engine->RegisterAccount(Account);
        return Handler;
    }

    // Names do not resolve, as a name server answers for one that does not exist: the tests
    // that need such a name do not depend on how this machine looks it up.
    void NoNameResolves()
    {
        TSipEngineHooks hooks = Engine->Hooks();
        hooks.Resolver = [](const std::string&) { return std::vector<std::string>{}; };
        hooks.ServerLookup = [](const std::string&) { return std::vector<TSipTarget>{}; };
        Engine->SetHooks(std::move(hooks));
    }

    // First, so that it outlives the engine, which reads it on its socket thread.
    std::atomic<TDateTime> Clock{46000.5};
    TSipPeer Registrar;
    std::shared_ptr<TRecordingHandler> Handler = std::make_shared<TRecordingHandler>();
    std::shared_ptr<TSipEngine> Engine;
    ISipAccountPtr Account;
};

TEST_F(EngineTest, RegistersAnsweringOneDigestChallenge)
{
    Engine->RegisterAccount(Account);
    const std::string first = Registrar.Expect();
    EXPECT_EQ(first.rfind("REGISTER sip:127.0.0.1 SIP/2.0\r\n", 0), 0u);
    EXPECT_EQ(Header(first, "Authorization"), "");
    EXPECT_EQ(Account->GetState(), rsConnecting);
    EXPECT_EQ(Account->GetRegistrationTime(), Clock.load());

    Registrar.Deliver(Challenge(first, "401", "auth"));
    const std::string second = Registrar.Expect();
    EXPECT_EQ(Account->GetState(), rsAutConnecting);
    const std::string cred = Header(second, "Authorization");
    const std::string cnonce = DigestParam(cred, "cnonce");
    EXPECT_EQ(DigestParam(cred, "qop"), "auth");
    EXPECT_EQ(DigestParam(cred, "response"),
              DigestResponse("REGISTER", "", "127.0.0.1", "100", "quorel.test", "secret", "auth", "N401", cnonce, ""));
    const TSipMessage a(first), b(second);
    EXPECT_LT(std::stoi(a.CSeq), std::stoi(b.CSeq));
    EXPECT_EQ(a.CallID, b.CallID);
    EXPECT_NE(a.FromTag, b.FromTag);  // a fresh tag after the challenge
    EXPECT_NE(a.Via, b.Via);          // and a fresh branch

    Registrar.Deliver(Reply(second, "200 OK"));
    EXPECT_EQ(Account->GetState(), rsConnected);
    EXPECT_EQ(Account->GetRemoteTag(), "PEER");
    EXPECT_EQ(Handler->Events(), std::vector<std::string>{"regok"});
    Registrar.ExpectNothing();
    for (const std::string& logged : Handler->Logs())
        EXPECT_EQ(logged.find("secret"), std::string::npos);  // the password never reaches the log
}

// Each row: how registration starts, the statuses the registrar answers one by one, and
// where the account ends with which notifications and which failure, the one every
// NotifyRegistrationBye of the row saw. The rows run in order on one account: an attempt
// still going keeps the failure of the one before, a success clears it, and so does the
// user's un-REGISTER.
TEST_F(EngineTest, ResponseTableByState)
{
    struct Row {
        bool unregister;
        std::vector<std::string> statuses;
        TAccountState state;
        std::vector<std::string> events;
        std::string failure;
    } rows[] = {
        {false, {"403 Forbidden"}, rsDisconnected, {"regbye"}, "403 Forbidden"},
        {false, {"100 Trying"}, rsConnecting, {}, "403 Forbidden"},
        {false, {"100 Trying", "200 OK"}, rsConnected, {"regok"}, ""},
        {false, {"401", "401"}, rsDisconnected, {"regbye"}, "401 Unauthorized"},  // wrong password
        {false, {"407", "200 OK"}, rsConnected, {"regok"}, ""},
        {false, {"407", "403 Not relaying"}, rsDisconnected, {"regbye"}, "403 Not relaying"},
        {false, {"407", "500 Server Error"}, rsDisconnected, {"regbye"}, "500 Server Error"},
        {false, {"202 Accepted"}, rsConnecting, {}, "500 Server Error"},
        {false, {"404 Not Found"}, rsDisconnected, {"regbye"}, "404 Not Found"},
        {true, {"200 OK"}, rsDisconnecting, {"regbye"}, ""},
        {true, {"401", "200 OK"}, rsDisconnected, {"regbye"}, ""},
        {true, {"401", "100 Trying"}, rsAutDisconnecting, {"regbye"}, ""},
        {true, {"403 Forbidden"}, rsDisconnected, {}, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE((row.unregister ? "unregister:" : "register:") + row.statuses.front());
        const auto handler = StartAttempt(row.unregister);
        std::string request = Registrar.Expect();
        for (const std::string& status : row.statuses) {
            const bool challenge = status == "401" || status == "407";
            Registrar.Deliver(challenge ? Challenge(request, status, "auth") : Reply(request, status));
            if (challenge && Account->GetState() != rsDisconnected)
                request = Registrar.Expect();
        }
        EXPECT_EQ(Account->GetState(), row.state);
        EXPECT_EQ(handler->Events(), row.events);
        EXPECT_EQ(handler->Failures(), std::vector<std::string>(size_t(handler->Count("regbye")), row.failure));
        EXPECT_EQ(Account->GetFailure(), row.failure);
        Registrar.ExpectNothing();
    }
}

// A registration that was working and is refused at its refresh (the password was changed
// at the server) is reported with the refusal; a refresh that is answered keeps the account
// registered without a word.
TEST_F(EngineTest, RefusedRefreshIsReportedWithTheRefusal)
{
    Engine->RegisterAccount(Account);
    Registrar.Expect("REGISTER ").Challenge("401", "auth");
    Registrar.Expect("REGISTER ").Reply("200 OK");
    ASSERT_EQ(Account->GetState(), rsConnected);
    Clock += SecondsToDateTime(601);
    Engine->CheckTimeouts();
    Registrar.Expect("REGISTER ").Challenge("401", "auth");
    Registrar.Expect("REGISTER ").Reply("200 OK");
    EXPECT_EQ(Handler->Events(), (std::vector<std::string>{"regok", "regok"}));

    Clock += SecondsToDateTime(601);
    Engine->CheckTimeouts();
    Registrar.Expect("REGISTER ").Challenge("401", "auth");
    Registrar.Expect("REGISTER ").Reply("403 Forbidden");
    EXPECT_EQ(Account->GetState(), rsDisconnected);
    EXPECT_EQ(Handler->Events(), (std::vector<std::string>{"regok", "regok", "regbye"}));
    EXPECT_EQ(Handler->Failures(), std::vector<std::string>{"403 Forbidden"});
    Clock += SecondsToDateTime(700);
    Engine->CheckTimeouts();
    Registrar.ExpectNothing();  // a refusal is not tried again
}

// Un-registering removes this phone's binding only, the challenged retry too; the wildcard
// that removes the user's other phones as well goes out only when asked for.
TEST_F(EngineTest, UnregisterWithCredentialsAfterChallenge)
{
    const std::string own = "<" + Account->GetContact() + ">;expires=0";
    const std::pair<void (ISipEngine::*)(const ISipAccountPtr&), std::string> cases[] = {
        {&ISipEngine::UnRegisterAccount, own},
        {&ISipEngine::UnRegisterAllBindings, "*"},
        {&ISipEngine::UnRegisterAccount, own},  // asking once does not stick
    };
    for (const auto& [unregister, contact] : cases) {
        SCOPED_TRACE(contact);
        Account->SetState(rsConnected);
        ((*Engine).*unregister)(Account);
        const std::string first = Registrar.Expect();
        EXPECT_EQ(Header(first, "Contact"), contact);
        EXPECT_EQ(Header(first, "Expires"), "0");
        EXPECT_EQ(Account->GetState(), rsDisconnecting);
        Registrar.Deliver(Challenge(first, "407", ""));
        const std::string second = Registrar.Expect();
        const std::string cred = Header(second, "Proxy-Authorization");
        EXPECT_EQ(DigestParam(cred, "response"),
                  DigestResponse("REGISTER", "", "127.0.0.1", "100", "quorel.test", "secret", "", "N407", "", ""));
        EXPECT_EQ(Header(second, "Contact"), contact);
        EXPECT_EQ(Account->GetState(), rsAutDisconnecting);
        Registrar.Deliver(Reply(second, "200 OK"));
        EXPECT_EQ(Account->GetState(), rsDisconnected);
    }
}

TEST_F(EngineTest, IgnoresResponsesForNoAccountAndStrayMessages)
{
    Engine->RegisterAccount(Account);
    const std::string request = Registrar.Expect();
    std::string foreign = Reply(request, "200 OK");
    foreign.replace(foreign.find(Account->GetCallID()), Account->GetCallID().size(), "SOMEONE-ELSE");
    Registrar.Deliver(foreign);
    Registrar.Deliver("ACK sip:100@127.0.0.1 SIP/2.0\r\nCSeq: 1 ACK\r\n\r\n");
    Registrar.Deliver("garbage without any header");
    EXPECT_EQ(Account->GetState(), rsConnecting);
    EXPECT_TRUE(Handler->Events().empty());
    EXPECT_EQ(Handler->Logs().back(), "garbage without any header");  // still logged
    Registrar.ExpectNothing();
}

TEST_F(EngineTest, LogsOnlyAfterHandlingAndNotWhenHandlingFailed)
{
    Handler->ThrowOnRegistrationOk = true;
    Engine->RegisterAccount(Account);
    const std::string reply = Reply(Registrar.Expect(), "200 OK");
    Registrar.SendTo(Engine->GetLocalPort(), reply);
    ASSERT_TRUE(Handler->WaitEvents(1));
    Registrar.Deliver("after");  // the next datagram is handled and logged as usual
    EXPECT_EQ(Handler->Logs(), std::vector<std::string>{"after"});
}

TEST_F(EngineTest, TimeoutsFollowTheClock)
{
    Engine->RegisterAccount(Account);
    Registrar.Expect();
    Clock += SecondsToDateTime(31);
    Engine->CheckTimeouts();
    EXPECT_EQ(Account->GetState(), rsConnecting);
    Clock += SecondsToDateTime(2);
    Engine->CheckTimeouts();
    EXPECT_EQ(Account->GetState(), rsDisconnected);
    EXPECT_EQ(Handler->Events(), std::vector<std::string>{"regbye"});

    Engine->RegisterAccount(Account);
    Registrar.Deliver(Reply(Registrar.Expect(), "200 OK"));
    ASSERT_EQ(Account->GetState(), rsConnected);
    Clock += SecondsToDateTime(599);
    Engine->CheckTimeouts();
    Registrar.ExpectNothing();
    Clock += SecondsToDateTime(2);
    Engine->CheckTimeouts();
    EXPECT_EQ(Registrar.Expect().Text().rfind("REGISTER ", 0), 0u);
    EXPECT_EQ(Account->GetState(), rsConnecting);
}

// A REGISTER or un-REGISTER that gets no final answer is given up 32 s after it was
// first sent (when its last copy has had its chance), also when the answer missing is the
// one to the request with credentials; an un-REGISTER with credentials is left as it is.
TEST_F(EngineTest, UnansweredRegistrationStepsAreGivenUpAfterThirtyTwoSeconds)
{
    struct Row {
        const char* name;
        bool unregister;
        bool challenged;  // the first request is challenged, the retry goes unanswered
        TAccountState waiting;
        TAccountState after;
        std::vector<std::string> events;
    } rows[] = {
        {"register", false, false, rsConnecting, rsDisconnected, {"regbye"}},
        {"register with credentials", false, true, rsAutConnecting, rsDisconnected, {"regbye"}},
        {"un-register", true, false, rsDisconnecting, rsDisconnected, {"regbye"}},
        {"un-register with credentials", true, true, rsAutDisconnecting, rsAutDisconnecting, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto handler = StartAttempt(row.unregister);
        const TReceived first = Registrar.Expect("REGISTER ");
        if (row.challenged) {
            Clock += SecondsToDateTime(5);  // the retry does not restart the wait
            first.Challenge("401", "auth");
            Registrar.Expect("REGISTER ");
        }
        ASSERT_EQ(Account->GetState(), row.waiting);
        Clock += SecondsToDateTime(row.challenged ? 26 : 31);
        Engine->CheckTimeouts();
        EXPECT_EQ(Account->GetState(), row.waiting);
        EXPECT_TRUE(handler->Events().empty());
        Clock += SecondsToDateTime(2);
        Engine->CheckTimeouts();
        EXPECT_EQ(Account->GetState(), row.after);
        EXPECT_EQ(handler->Events(), row.events);
        const std::string noAnswer = "no answer from 127.0.0.1:" + std::to_string(Registrar.Port());
        EXPECT_EQ(handler->Failures(), std::vector<std::string>(row.events.size(), row.unregister ? "" : noAnswer));
        Registrar.ExpectNothing();  // giving up sends nothing
        Clock += SecondsToDateTime(60);
        Engine->CheckTimeouts();
        EXPECT_EQ(handler->Events(), row.events);  // and happens once
        if (!row.unregister)
            Registrar.Expect("REGISTER ");  // a lost registration is tried again later
        Registrar.ExpectNothing();
    }
}

// A registration lost to silence is tried again after 30 s, then after twice as long each
// time up to 10 min, each delay drawn from 80 to 100 % of its step; the outage is reported
// once, and the registration that comes back once. The next outage starts at 30 s again.
TEST_F(EngineTest, LostRegistrationIsTriedAgainWithGrowingDelaysAndReportedOnce)
{
    const auto seconds = [this](double Value) { Clock += SecondsToDateTime(Value); };
    Engine->RegisterAccount(Account);
    Registrar.Expect("REGISTER ").Reply("200 OK");
    ASSERT_EQ(Account->GetState(), rsConnected);
    const auto loseNext = [&](double Wait) {
        seconds(Wait);
        Engine->CheckTimeouts();
        Registrar.Expect("REGISTER ");  // the refresh or the retry, unanswered
        seconds(33);
        Engine->CheckTimeouts();
        ASSERT_EQ(Account->GetState(), rsDisconnected);
    };
    loseNext(601);
    EXPECT_EQ(Handler->Events(), (std::vector<std::string>{"regok", "regbye"}));
    for (const int step : {30, 60, 120, 240, 480, 600, 600}) {
        SCOPED_TRACE(step);
        seconds(0.8 * step - 1);
        Engine->CheckTimeouts();
        Registrar.ExpectNothing();
        loseNext(0.2 * step + 2);
    }
    EXPECT_EQ(Handler->Events(), (std::vector<std::string>{"regok", "regbye"}));

    seconds(601);
    Engine->CheckTimeouts();
    Registrar.Expect("REGISTER ").Challenge("401", "auth");
    Registrar.Expect("REGISTER ").Reply("200 OK");
    EXPECT_EQ(Account->GetState(), rsConnected);
    EXPECT_EQ(Handler->Events(), (std::vector<std::string>{"regok", "regbye", "regok"}));

    loseNext(601);
    seconds(23);
    Engine->CheckTimeouts();
    Registrar.ExpectNothing();
    seconds(8);
    Engine->CheckTimeouts();
    Registrar.Expect("REGISTER ");
    EXPECT_EQ(Handler->Events(), (std::vector<std::string>{"regok", "regbye", "regok", "regbye"}));
}

// What the registrar answers to a retry decides whether the phone goes on trying: a server
// in trouble (408, 5xx, before or after our credentials) does not stop it, a refusal of the
// user or the credentials does. The user's own REGISTER or un-REGISTER also ends the retries.
TEST_F(EngineTest, RetriesStopOnlyWhenTheRegistrarRefuses)
{
    struct Row {
        const char* name;
        std::vector<std::string> answers;  // to the first retry, one by one
        bool triesAgain;
        std::string failure;  // what the account says after the answers
    } rows[] = {
        {"server error", {"503 Service Unavailable"}, true, "503 Service Unavailable"},
        {"request timeout", {"408 Request Timeout"}, true, "408 Request Timeout"},
        {"server error after credentials", {"401", "500 Server Internal Error"}, true, "500 Server Internal Error"},
        {"forbidden", {"403 Forbidden"}, false, "403 Forbidden"},
        {"unknown user", {"404 Not Found"}, false, "404 Not Found"},
        {"credentials refused", {"401", "401"}, false, "401"},  // the status line as it came
        {"credentials forbidden", {"407", "403 Forbidden"}, false, "403 Forbidden"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto handler = StartAttempt(false);
        Registrar.Expect("REGISTER ");
        Clock += SecondsToDateTime(33);
        Engine->CheckTimeouts();
        ASSERT_EQ(handler->Events(), std::vector<std::string>{"regbye"});
        Clock += SecondsToDateTime(31);
        Engine->CheckTimeouts();
        TReceived retry = Registrar.Expect("REGISTER ");
        for (const std::string& answer : row.answers) {
            const bool challenge = answer == "401" || answer == "407";
            if (challenge && Account->GetState() == rsConnecting) {
                retry.Challenge(answer, "auth");
                retry = Registrar.Expect("REGISTER ");
            } else {
                retry.Reply(answer);
                ASSERT_TRUE(test::WaitUntil([&] { return Account->GetState() == rsDisconnected; }));
            }
        }
        EXPECT_EQ(Account->GetFailure(), row.failure);
        Clock += SecondsToDateTime(61);
        Engine->CheckTimeouts();
        if (row.triesAgain)
            Registrar.Expect("REGISTER ");
        else
            Registrar.ExpectNothing();
        // A refusal is always reported; a server in trouble again is the same outage.
        const std::string noAnswer = "no answer from 127.0.0.1:" + std::to_string(Registrar.Port());
        const std::vector<std::string> reported =
            row.triesAgain ? std::vector<std::string>{noAnswer} : std::vector<std::string>{noAnswer, row.failure};
        EXPECT_EQ(handler->Failures(), reported);
        // The user's un-REGISTER ends the retries as well.
        Engine->UnRegisterAccount(Account);
        Registrar.Expect("REGISTER ").Reply("200 OK");
        Account->SetState(rsDisconnected);
        Clock += SecondsToDateTime(700);
        Engine->CheckTimeouts();
        Registrar.ExpectNothing();
    }
}

// A REGISTER that cannot leave the machine (here: a server address nothing may be sent to,
// as when the network is down) is a failed attempt like any other: checking the timeouts
// never throws, the outage is reported once, and the retries go on. Another account on a
// working server keeps its registration and renews it meanwhile.
TEST_F(EngineTest, RegistrationThatCannotBeSentIsRetriedQuietlyBesideAWorkingAccount)
{
    const ISipAccountPtr cutOff = Engine->AddAccount("", "255.255.255.255:5060", "200", "pw", "");
    Engine->RegisterAccount(Account);
    Registrar.Expect("REGISTER ").Reply("200 OK");
    EXPECT_NO_THROW(Engine->RegisterAccount(cutOff));  // the user's attempt is reported, and retried
    EXPECT_EQ(Handler->AccountEvents("200"), std::vector<std::string>{"regbye"});
    EXPECT_EQ(cutOff->GetFailure(), "cannot send to 255.255.255.255:5060: IP address is incorrect");
    size_t renewals = 0;
    for (int minute = 0; minute < 30; ++minute) {
        Clock += SecondsToDateTime(60);
        EXPECT_NO_THROW(Engine->CheckTimeouts());
        if (Account->GetState() == rsConnecting) {
            Registrar.Expect("REGISTER ").Reply("200 OK");
            ++renewals;
        }
    }
    EXPECT_EQ(cutOff->GetState(), rsDisconnected);
    EXPECT_EQ(Handler->AccountEvents("200"), std::vector<std::string>{"regbye"});
    EXPECT_GE(renewals, 2u);
    EXPECT_EQ(Handler->AccountEvents("100"), std::vector<std::string>(1 + renewals, "regok"));
    Registrar.ExpectNothing();
    Account->SetState(rsDisconnected);  // nothing to un-register when the test ends
}

// A server name that does not resolve when the phone starts (no network yet, a name server
// down) fails the attempt like silence does: the user hears which name, the attempt is tried
// again on the recovery's schedule, and the account registers once the name resolves; by its
// service records for a name without a port, as a host for a name with one.
TEST_F(EngineTest, ServerNameThatDoesNotResolveIsTriedAgainUntilItDoes)
{
    const auto resolves = std::make_shared<std::atomic<bool>>(false);
    const int32_t port = Registrar.Port();
    test::ReplaceHook(*Engine, &TSipEngineHooks::ServerLookup, [resolves, port](const std::string& Name) {
        return *resolves && Name == "phones.invalid" ? std::vector<TSipTarget>{{"127.0.0.1", port}}
                                                     : std::vector<TSipTarget>{};
    });
    test::ReplaceHook(*Engine, &TSipEngineHooks::Resolver, [resolves](const std::string& Name) {
        return *resolves && Name == "phones.invalid" ? std::vector<std::string>{"127.0.0.1"}
                                                     : std::vector<std::string>{};
    });
    const std::string rows[] = {"phones.invalid", "phones.invalid:" + std::to_string(port)};
    for (const std::string& server : rows) {
        SCOPED_TRACE(server);
        *resolves = false;
        Handler = std::make_shared<TRecordingHandler>();
        Engine->SetEventHandler(Handler);
        Registrar.Talk(Engine->GetLocalPort(), Handler);
        const ISipAccountPtr account = Engine->AddAccount("", server, "300", "pw", "");
        EXPECT_NO_THROW(Engine->RegisterAccount(account));
        EXPECT_EQ(account->GetState(), rsDisconnected);
        EXPECT_EQ(Handler->Failures(), std::vector<std::string>{"server not found: phones.invalid"});
        Clock += SecondsToDateTime(31);
        EXPECT_NO_THROW(Engine->CheckTimeouts());  // tried again, still unknown: not reported again
        Registrar.ExpectNothing();
        *resolves = true;
        Clock += SecondsToDateTime(61);
        Engine->CheckTimeouts();
        Registrar.Expect("REGISTER ").Reply("200 OK");
        EXPECT_EQ(account->GetState(), rsConnected);
        EXPECT_EQ(account->GetFailure(), "");
        EXPECT_EQ(Handler->Events(), (std::vector<std::string>{"regbye", "regok"}));
        account->SetState(rsDisconnected);  // nothing to un-register when the test ends
    }
}

// The STUN wait that ends without an answer goes on to the REGISTER; when that cannot be
// sent (the network went down meanwhile) the attempt fails as any other, without an error
// for whoever checks the timeouts.
TEST_F(EngineTest, RegisterAfterTheStunWaitThatCannotBeSentIsAFailedAttempt)
{
    TSipPeer stun("127.0.0.7", 3478);  // takes the request and never answers
    const ISipAccountPtr cutOff = Engine->AddAccount("127.0.0.7", "255.255.255.255:5060", "200", "pw", "");
    Engine->RegisterAccount(cutOff);
    ASSERT_TRUE(stun.Receive().has_value());
    ASSERT_EQ(cutOff->GetState(), rsStunRequest);
    Clock += SecondsToDateTime(4);
    EXPECT_NO_THROW(Engine->CheckTimeouts());
    EXPECT_EQ(cutOff->GetState(), rsDisconnected);
    EXPECT_EQ(Handler->Failures(),
              std::vector<std::string>{"cannot send to 255.255.255.255:5060: IP address is incorrect"});
}

// A server given as a name without a port is reached at its service records' targets: the
// first while it answers, the next at once when a registration goes unanswered (no outage is
// reported), and after the last the account waits as any lost registration does, then
// starts again from the first. The registrar's own account beside it is not moved.
TEST_F(EngineTest, ServiceTargetsAreTriedInTurnAndTheRoundStartsAgainAfterTheLast)
{
    TSipPeer backup;
    backup.Talk(Engine->GetLocalPort(), Handler);
    std::vector<std::string> looked;
    test::ReplaceHook(*Engine, &TSipEngineHooks::ServerLookup, [&](const std::string& Name) {
        looked.push_back(Name);
        return std::vector<TSipTarget>{{"127.0.0.1", Registrar.Port()}, {"127.0.0.1", backup.Port()}};
    });
    const ISipAccountPtr service = Engine->AddAccount("", "example.test", "300", "pw", "");
    EXPECT_EQ(looked, std::vector<std::string>{"example.test"});
    EXPECT_EQ(service->GetServerPort(), Registrar.Port());
    Engine->RegisterAccount(service);
    Registrar.Expect("REGISTER sip:example.test ").Reply("200 OK");

    const auto loseRefresh = [&](TSipPeer& Peer) {
        Clock += SecondsToDateTime(601);
        Engine->CheckTimeouts();
        Peer.Expect("REGISTER ");
        Clock += SecondsToDateTime(33);
        Engine->CheckTimeouts();
    };
    loseRefresh(Registrar);
    backup.Expect("REGISTER sip:example.test ").Reply("200 OK");
    EXPECT_EQ(service->GetState(), rsConnected);
    EXPECT_EQ(service->GetServerPort(), backup.Port());
    EXPECT_EQ(Handler->AccountEvents("300"), (std::vector<std::string>{"regok", "regok"}));

    loseRefresh(backup);
    EXPECT_EQ(service->GetState(), rsDisconnected);
    Registrar.ExpectNothing();
    Clock += SecondsToDateTime(31);
    Engine->CheckTimeouts();
    Registrar.Expect("REGISTER sip:example.test ").Reply("200 OK");
    EXPECT_EQ(Handler->AccountEvents("300"), (std::vector<std::string>{"regok", "regok", "regbye", "regok"}));
    EXPECT_EQ(Account->GetServerPort(), Registrar.Port());
    EXPECT_EQ(looked.size(), 1u);  // looked up once, when the account was added
    backup.ExpectNothing();
    service->SetState(rsDisconnected);  // nothing to un-register when the test ends
}

// Servers given with an address or a port are not looked up as services, and a lookup that
// fails leaves the account as it was before service records.
TEST_F(EngineTest, ServersWithAnAddressOrAPortAreNotLookedUp)
{
    std::vector<std::string> looked;
    test::ReplaceHook(*Engine, &TSipEngineHooks::ServerLookup, [&](const std::string& Name) {
        looked.push_back(Name);
        return std::vector<TSipTarget>{};
    });
    Engine->AddAccount("", "127.0.0.1", "1", "pw", "");
    Engine->AddAccount("", "localhost:5070", "2", "pw", "");
    Engine->AddAccount("", "example.test", "3", "pw", "127.0.0.1");
    Engine->AddAccount("", "example.test", "4", "pw", "localhost");
    EXPECT_EQ(looked, std::vector<std::string>{"localhost"});

    // A resolver that cannot start leaves the name to the host lookup, as without services.
    test::ReplaceHook(*Engine, &TSipEngineHooks::ServerLookup,
                      [](const std::string&) -> std::vector<TSipTarget> { throw Error("no resolver"); });
    const ISipAccountPtr plain = Engine->AddAccount("", "localhost", "5", "pw", "");
    EXPECT_EQ(plain->GetServerIP(), "127.0.0.1");
    EXPECT_EQ(plain->GetServerPort(), 5060);
}

// The clocks may be replaced while the engine reads them on another thread (the client's
// maintenance timer checks timeouts every second on its own thread): a clock that is being
// read when it is replaced runs to its end on its own state, and the new one is in force
// from then on.
TEST_F(EngineTest, ClockReplacedWhileBeingReadRunsToItsEnd)
{
    std::promise<void> entered;
    std::promise<void> replaced;
    const std::shared_future<void> go = replaced.get_future().share();
    const std::string own(64, 'x');  // state of the clock itself, kept on the heap
    std::atomic<bool> intact{false};
    test::ReplaceHook(*Engine, &TSipEngineHooks::ElapsedClock, [own, go, &entered, &intact] {
        entered.set_value();
        go.wait();
        intact = own == std::string(64, 'x');
        return std::chrono::steady_clock::time_point(std::chrono::hours(1));
    });
    std::thread maintenance([this] { Engine->CheckTimeouts(); });
    entered.get_future().wait();
    test::FollowTestClock(*Engine, Clock);
    replaced.set_value();
    maintenance.join();
    EXPECT_TRUE(intact);

    Engine->RegisterAccount(Account);
    Registrar.Expect("REGISTER ");
    Clock += SecondsToDateTime(33);
    Engine->CheckTimeouts();
    EXPECT_EQ(Account->GetState(), rsDisconnected);
}

TEST_F(EngineTest, RenewsBeforeAShorterGrantedLifetimeRunsOut)
{
    struct Case {
        std::string extra;  // what the 200 OK grants
        int32_t refresh;
    } cases[] = {
        {"Contact: <{contact}>;expires=300\r\n", 150},
        {"Contact: <sip:other@10.0.0.9:5060>;expires=20, <{contact}>;q=0.9;expires=120\r\n", 60},
        {"Expires: 200\r\n", 100},
        {"Contact: <{contact}>;expires=3600\r\n", 600},
        {"", 600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        std::string extra = c.extra;
        if (const size_t p = extra.find("{contact}"); p != std::string::npos)
            extra.replace(p, 9, Account->GetContact());
        Engine->RegisterAccount(Account);
        Registrar.Deliver(Reply(Registrar.Expect(), "200 OK", extra));
        ASSERT_EQ(Account->GetState(), rsConnected);
        EXPECT_EQ(Engine->RefreshInterval(Account), c.refresh);
        Clock += SecondsToDateTime(c.refresh - 1);
        Engine->CheckTimeouts();
        Registrar.ExpectNothing();
        Clock += SecondsToDateTime(2);
        Engine->CheckTimeouts();
        EXPECT_EQ(Registrar.Expect().Text().rfind("REGISTER ", 0), 0u);
    }
}

TEST_F(EngineTest, StunLearnsTheMappedAddressBeforeRegistering)
{
    TSipPeer stun("127.0.0.3", 3478);
    Account->SetSTUN("127.0.0.3");
    Engine->RegisterAccount(Account);
    const std::string request = stun.Receive().value_or("");
    ASSERT_EQ(request.size(), 28u);
    EXPECT_EQ(request.substr(0, 4), std::string("\x00\x01\x00\x08", 4));
    const std::string id = Account->GetCallID().substr(15, 16);
    EXPECT_EQ(request.substr(4, 16), id);
    EXPECT_EQ(request.substr(20), std::string("\x00\x03\x00\x04\x00\x00\x00\x00", 8));
    EXPECT_EQ(Account->GetState(), rsStunRequest);
    Registrar.ExpectNothing();

    const std::string head = std::string("\x01\x01\x00\x0C", 4) + id;
    Registrar.Deliver(head.substr(0, 10));  // truncated: ignored
    EXPECT_EQ(Account->GetState(), rsStunRequest);
    Registrar.Deliver(head + std::string("\x00\x01\x00\x08\x00\x01\x13\xC4\x0A\x01\x02\x03", 12));
    const std::string reg = Registrar.Expect();
    EXPECT_EQ(Account->GetMappedLocalIP(), "10.1.2.3");
    EXPECT_NE(reg.find("Contact: <sip:100@10.1.2.3:" + std::to_string(Engine->GetLocalPort()) + ">"),
              std::string::npos);
    EXPECT_EQ(Account->GetState(), rsConnecting);

    Registrar.Deliver(head + std::string("\x00\x01\x00\x08\x00\x01\x13\xC4\x0A\x09\x09\x09", 12));  // late answer
    Registrar.ExpectNothing();
    EXPECT_EQ(Account->GetMappedLocalIP(), "10.1.2.3");
}

TEST_F(EngineTest, StunAnswerWithAnotherFirstAttributeOrNoneRegistersUnchanged)
{
    TSipPeer stun("127.0.0.6", 3478);
    Account->SetSTUN("127.0.0.6");
    const std::string id = Account->GetCallID().substr(15, 16);
    Engine->RegisterAccount(Account);
    ASSERT_TRUE(stun.Receive().has_value());
    Registrar.Deliver(std::string("\x01\x01\x00\x0C", 4) + id +
                      std::string("\x80\x20\x00\x08\x00\x01\x13\xC4\x0A\x01\x02\x03", 12));
    Registrar.Expect();
    EXPECT_EQ(Account->GetMappedLocalIP(), Account->GetLocalIP());

    Engine->RegisterAccount(Account);  // no answer at all: after 3 s the REGISTER goes out
    ASSERT_TRUE(stun.Receive().has_value());
    Clock += SecondsToDateTime(3.5);
    Engine->CheckTimeouts();
    EXPECT_EQ(Registrar.Expect().Text().rfind("REGISTER ", 0), 0u);
}

TEST_F(EngineTest, UnresolvableStunServerRegistersWithoutStun)
{
    NoNameResolves();
    Account->SetSTUN("no-such-host.invalid");
    Engine->RegisterAccount(Account);
    EXPECT_EQ(Registrar.Expect().Text().rfind("REGISTER ", 0), 0u);
    EXPECT_EQ(Account->GetSTUNIP(), "");
    EXPECT_EQ(Account->GetState(), rsConnecting);
}

// Looking the STUN server's name up may take seconds: the account stays free meanwhile,
// so that the socket thread and the application are not held up by it.
TEST_F(EngineTest, StunServerIsLookedUpWithoutTheAccountLocked)
{
    std::promise<void> lookingUp, goOn;
    auto release = goOn.get_future().share();
    test::ReplaceHook(*Engine, &TSipEngineHooks::Resolver,
                      [&lookingUp, release](const std::string& Name) -> std::vector<std::string> {
                          if (Name != "stun.quorel.test")
                              return {};
                          lookingUp.set_value();
                          release.wait_for(std::chrono::seconds(10));
                          return {"127.0.0.7"};
                      });
    Account->SetSTUN("stun.quorel.test");
    auto registering = std::async(std::launch::async, [&] { Engine->RegisterAccount(Account); });
    ASSERT_EQ(lookingUp.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "the name was not looked up through the engine's resolver";
    auto locking = std::async(std::launch::async, [&] { TLockGuard lock(*Account); });
    EXPECT_EQ(locking.wait_for(std::chrono::seconds(2)), std::future_status::ready) << "the account was locked";
    goOn.set_value();
    registering.get();
    locking.get();
    EXPECT_EQ(Account->GetSTUNIP(), "127.0.0.7");
    EXPECT_EQ(Account->GetState(), rsStunRequest);
}

TEST_F(EngineTest, AnswersOptionsForTheFirstAccountOnly)
{
    const std::string options =
        "OPTIONS sip:100@127.0.0.1 SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 127.0.0.1:" +
        std::to_string(Registrar.Port()) +
        ";branch=z9hG4bKo\r\n"
        "From: <sip:probe@127.0.0.1>;tag=p\r\nTo: <sip:100@127.0.0.1>\r\n"
        "Call-ID: opt-1\r\nCSeq: 3 OPTIONS\r\nContent-Length: 0\r\n\r\n";
    Registrar.Deliver(options);
    const std::string reply = Registrar.Expect();
    EXPECT_EQ(reply.rfind("SIP/2.0 200 OK\r\n", 0), 0u);
    EXPECT_EQ(Header(reply, "Accept"), "application/sdp");
    EXPECT_EQ(Header(reply, "Allow"), "INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, INFO, MESSAGE");

    Engine->SetActive(false);
    Engine->SetActive(true);  // no account any more
    Registrar.Deliver(options);
    Registrar.ExpectNothing();
}

TEST_F(EngineTest, KeepAliveReachesEveryAccountsServer)
{
    NoNameResolves();
    TSipPeer other;
    Engine->AddAccount("", "127.0.0.1:" + std::to_string(other.Port()), "200", "pw", "");
    Engine->AddAccount("", "no-such-host.invalid", "300", "pw", "");  // cannot be sent to
    Engine->OnUdpKeepAlive();
    EXPECT_EQ(Registrar.Receive().value_or(""), "\r\n\r\n");
    EXPECT_EQ(other.Receive().value_or(""), "\r\n\r\n");
}

TEST_F(EngineTest, DeactivationUnregistersRegisteredAccountsAndForgetsAll)
{
    Engine->RegisterAccount(Account);
    Registrar.Deliver(Reply(Registrar.Expect(), "200 OK"));
    Engine->AddAccount("", "127.0.0.1:" + std::to_string(Registrar.Port()), "200", "pw", "");  // never registered
    Engine->SetActive(false);
    const std::string unreg = Registrar.Expect();
    EXPECT_EQ(Header(unreg, "Contact"), "<" + Account->GetContact() + ">;expires=0") << "this phone's binding only";
    Registrar.ExpectNothing();
    EXPECT_FALSE(Engine->GetActive());
    EXPECT_EQ(Engine->FindAccount(Account->GetCallID()), nullptr);
}

TEST_F(EngineTest, DeactivationCompletesWhenAnUnregisterCannotBeSent)
{
    NoNameResolves();
    const ISipAccountPtr lost = Engine->AddAccount("", "no-such-host.invalid", "200", "pw", "");
    lost->SetState(rsConnected);
    Account->SetState(rsConnected);
    EXPECT_THROW(Engine->SetActive(false), Error);
    // The other account still left.
    EXPECT_EQ(Header(Registrar.Expect(), "Contact"), "<" + Account->GetContact() + ">;expires=0");
    EXPECT_FALSE(Engine->GetActive());
    EXPECT_EQ(Engine->FindAccount(Account->GetCallID()), nullptr);
    Engine->SetActive(true);  // the port was given back
}

TEST_F(EngineTest, RegisterCSeqRisesAcrossAccounts)
{
    const ISipAccountPtr second =
        Engine->AddAccount("", "127.0.0.1:" + std::to_string(Registrar.Port()), "200", "pw", "");
    Engine->RegisterAccount(Account);
    Engine->RegisterAccount(second);
    const TSipMessage a(Registrar.Expect().Text()), b(Registrar.Expect().Text());
    EXPECT_EQ(a.CSeq, "1");
    EXPECT_EQ(b.CSeq, "2");
    EXPECT_EQ(Engine->NextRegSeqNo(), 3);
}

TEST(Engine, ActivationAndInactiveFailures)
{
    const auto engine = std::dynamic_pointer_cast<TSipEngine>(CreateSipEngine(test::FreeUdpPort()));
    const ISipAccountPtr account = engine->AddAccount("", "127.0.0.1", "100", "pw", "");
    EXPECT_EQ(account->GetLocalPort(), engine->GetLocalPort());
    for (auto op : {&ISipEngine::SendRegister, &ISipEngine::UnRegisterAccount, &ISipEngine::RegisterAccount}) {
        try {
            (engine.get()->*op)(account);
            ADD_FAILURE() << "no exception";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "not active");
        }
    }
    engine->AutRegister(account, 3600);  // nothing, no exception
    engine->SetActive(false);
    EXPECT_EQ(engine->FindAccount(account->GetCallID()), nullptr);

    engine->SetActive(true);
    try {
        engine->SetActive(true);
        ADD_FAILURE() << "no exception";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Already active");
    }
    EXPECT_TRUE(engine->GetActive());
}

// A handler that lets go of the last reference to the engine inside a notification: the
// engine then ends on its own socket thread, which must neither wait for itself nor take
// another datagram.
TEST(Engine, LastReferenceDroppedInsideANotificationEndsTheEngine)
{
    struct TReleasingHandler : TRecordingHandler {
        void NotifyInvite(const ISipCallPtr&) override
        {
            std::shared_ptr<TSipEngine> last;
            std::lock_guard lock(Mutex);
            last = std::move(Engine);
        }
        std::mutex Mutex;
        std::shared_ptr<TSipEngine> Engine;
    };
    TSipPeer server;
    const auto handler = std::make_shared<TReleasingHandler>();
    std::weak_ptr<TSipEngine> gone;
    int32_t port = 0;
    {
        const auto engine = std::dynamic_pointer_cast<TSipEngine>(CreateSipEngine(test::FreeUdpPort()));
        engine->SetEventHandler(handler);
        engine->SetActive(true);
        engine->AddAccount("", "127.0.0.1:" + std::to_string(server.Port()), "100", "pw", "");
        port = engine->GetLocalPort();
        gone = engine;
        std::lock_guard lock(handler->Mutex);
        handler->Engine = engine;
    }
    const std::string invite =
        "INVITE sip:100@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(server.Port()) +
        ";branch=z9hG4bKgone\r\n"
        "From: <sip:bob@127.0.0.1>;tag=b\r\nTo: <sip:100@127.0.0.1>\r\n"
        "Call-ID: gone@bob\r\nCSeq: 1 INVITE\r\nContact: <sip:bob@127.0.0.1>\r\n"
        "Content-Length: 0\r\n\r\n";
    server.SendTo(port, invite);
    EXPECT_EQ(server.Receive().value_or("").rfind("SIP/2.0 100 Trying\r\n", 0), 0u);
    EXPECT_EQ(server.Receive().value_or("").rfind("SIP/2.0 180 Ringing\r\n", 0), 0u);
    // Once the engine is destroyed it no longer holds its handler.
    test::WaitUntil([&] { return handler.use_count() == 1; });
    EXPECT_TRUE(gone.expired());
    EXPECT_EQ(handler.use_count(), 1);
}

// Quitting with registered accounts: each registrar's challenge to the un-REGISTER is
// answered, and the socket stays open until the final answers have come.
TEST_F(EngineTest, DeactivationAnswersTheChallengesToItsUnRegisters)
{
    TSipPeer second;
    const ISipAccountPtr other = Engine->AddAccount("", "127.0.0.1:" + std::to_string(second.Port()), "200", "pw2", "");
    for (const ISipAccountPtr& account : {Account, other}) {
        TSipPeer& registrar = account == Account ? Registrar : second;
        Engine->RegisterAccount(account);
        const size_t handled = Handler->LogCount();
        registrar.SendTo(Engine->GetLocalPort(), Reply(registrar.Receive().value_or(""), "200 OK"));
        ASSERT_TRUE(Handler->WaitLogs(handled + 1));
        ASSERT_EQ(account->GetState(), rsConnected);
    }
    std::thread quitting([this] { Engine->SetActive(false); });
    for (TSipPeer* registrar : {&Registrar, &second}) {
        const std::string unregister = registrar->Receive().value_or("");
        EXPECT_EQ(Header(unregister, "Expires"), "0");
        registrar->SendTo(Engine->GetLocalPort(), Challenge(unregister, "401", "auth"));
        const std::string retry = registrar->Receive().value_or("");
        EXPECT_NE(Header(retry, "Authorization"), "") << retry;
        EXPECT_EQ(Header(retry, "Expires"), "0");
        registrar->SendTo(Engine->GetLocalPort(), Reply(retry, "200 OK"));
    }
    quitting.join();
    EXPECT_EQ(Account->GetState(), rsDisconnected);
    EXPECT_EQ(other->GetState(), rsDisconnected);
}

TEST(Engine, FailedSocketLeavesTheEngineActiveUntilDeactivated)
{
    TSipPeer holder;  // keeps the port, so binding it fails
    const auto engine = CreateSipEngine(holder.Port());
    EXPECT_THROW(engine->SetActive(true), Error);
    EXPECT_TRUE(engine->GetActive());
    const ISipAccountPtr account = engine->AddAccount("", "127.0.0.1", "100", "pw", "");
    engine->SendRegister(account);  // dropped without notice: there is no socket
    EXPECT_EQ(account->GetState(), rsConnecting);
    EXPECT_THROW(engine->SetActive(true), Error);
    engine->SetActive(false);
    EXPECT_FALSE(engine->GetActive());
}

TEST(Engine, AddAccountSplitsHostAndPort)
{
    const auto engine = CreateSipEngine(5075);
    const std::pair<const char*, int32_t> cases[] = {{"127.0.0.1:5070", 5070},
                                                     {"127.0.0.1", 5060},
                                                     {"127.0.0.1:", 5060},
                                                     {"127.0.0.1:abc", 5060},
                                                     {"127.0.0.1:12345678901", 1234567890},
                                                     {"127.0.0.1:99999999999", 5060}};
    for (const auto& [server, port] : cases) {
        const ISipAccountPtr a = engine->AddAccount("", server, "u", "p", "");
        EXPECT_EQ(a->GetServer(), "127.0.0.1") << server;
        EXPECT_EQ(a->GetServerPort(), port) << server;
        EXPECT_EQ(a->GetLocalPort(), 5075);
    }
}

TEST(Engine, CodecPreferenceKeepsRegisteredTypesOnly)
{
    const auto engine = CreateSipEngine(5075);
    EXPECT_EQ(engine->GetCodecList().substr(0, 5), "0 8 3");
    engine->SetCodecs({8, 99, 0, 42});
    EXPECT_EQ(engine->GetCodecList(), "8 0");
    EXPECT_EQ(engine->GetCodecCount(), 2);
    EXPECT_EQ(engine->GetCodec(1), 0);
    engine->SetCodecs({99});
    EXPECT_EQ(engine->GetCodecList(), "");
}

TEST(Engine, ReleasedCallGivesItsPortBackOnce)
{
    const auto engine = std::dynamic_pointer_cast<TSipEngine>(CreateSipEngine(5075));
    const int32_t min = test::FreeEvenPortPairs(2);
    engine->SetRtpPortMin(min);
    engine->SetRtpPortMax(min + 2);
    const ISipAccountPtr account = engine->AddAccount("", "127.0.0.1", "100", "pw", "");
    // An inactive engine lists the call and drops its INVITE.
    const ISipCallPtr call = engine->AddCall(account, "200", 0, 0);
    const int32_t first = call->GetLocalRtpPort();
    engine->AllocRtpPort();
    EXPECT_THROW(engine->AllocRtpPort(), Error);
    engine->ReleaseCall(call);  // media never started: no BYE, the state stays
    EXPECT_EQ(call->GetState(), csConnecting);
    EXPECT_EQ(engine->AllocRtpPort().Port(), first);
    // A second release (the application's, after the engine's) leaves the port to its new owner.
    engine->ReleaseCall(call);
    EXPECT_THROW(engine->AllocRtpPort(), Error);
}

}  // namespace
}  // namespace quorel
