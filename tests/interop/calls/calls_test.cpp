// Calls through a real proxy: our engine against baresip and against a second engine of
// ours, all registered to Kamailio running its standard routing with digest users.
#include <gtest/gtest.h>

#include <thread>

#include "interop/calls/calllab.h"
#include "sip/datetime.h"
#include "support/sippeer.h"

namespace quorel {
namespace {

using namespace std::chrono_literals;

// One engine of ours with one registered account.
struct TOurPhone {
    TOurPhone(const lab::TProxy& Proxy, const std::string& User, const std::string& Password, bool Register = true)
    {
        Engine = test::StartEngine(Handler, Clock);
        Account = Engine->AddAccount("", Proxy.Server(), User, Password, "");
        if (!Register)
            return;
        Engine->RegisterAccount(Account);
        if (!lab::WaitUntil([&] { return Account->GetState() == rsConnected; }))
            throw std::runtime_error(User + " did not register");
    }

    // The call offered last, once it has rung; marked ringing as the client does.
    ISipCallPtr WaitInvite()
    {
        if (!lab::WaitUntil([&] { return !Handler->Invites().empty(); }))
            return nullptr;
        const ISipCallPtr call = Handler->Invites().back();
        call->SetState(csRinging);
        return call;
    }

    std::shared_ptr<test::TRecordingHandler> Handler = std::make_shared<test::TRecordingHandler>();
    std::atomic<TDateTime> Clock{NowDateTime()};
    std::shared_ptr<TSipEngine> Engine;
    ISipAccountPtr Account;
};

// How many events of Type baresip has reported so far.
int Count(lab::TBaresip& Phone, const std::string& Type)
{
    int n = 0;
    for (const std::string& event : Phone.Events())
        n += event.find("\"type\":\"" + Type + "\"") != std::string::npos;
    return n;
}

bool WaitState(const ISipCallPtr& Call, TCallState State, std::chrono::milliseconds Timeout = 10s)
{
    return lab::WaitUntil([&] { return Call->GetState() == State; }, Timeout);
}

class CallsTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (HasFailure())
            std::cerr << "proxy log:\n" << Proxy.Log().substr(Proxy.Log().size() > 20000 ? Proxy.Log().size() - 20000 : 0);
    }

    lab::TProxy Proxy;
};

TEST_F(CallsTest, EngineCallsBaresipHoldsStaysUpAndHangsUp)
{
    lab::TBaresip bob(Proxy, "bob", "bob-secret");
    TOurPhone alice(Proxy, "alice", "alice-secret");
    const ISipCallPtr call = alice.Engine->AddCall(alice.Account, "bob", 0, 0);
    ASSERT_TRUE(WaitState(call, csActive)) << "state " << int(call->GetState()) << "\n" << bob.Log();
    EXPECT_EQ(call->GetRes(), "407") << "the proxy's challenge was answered";
    EXPECT_FALSE(bob.WaitEvent("CALL_ESTABLISHED").empty());
    EXPECT_EQ(alice.Handler->Count("inviteok"), 1);

    alice.Engine->HoldCall(call);
    ASSERT_TRUE(lab::WaitUntil([&] { return alice.Handler->Count("inviteok") == 2; })) << bob.Log();
    EXPECT_EQ(call->GetState(), csHold);
    alice.Engine->UnHoldCall(call);
    ASSERT_TRUE(lab::WaitUntil([&] { return alice.Handler->Count("inviteok") == 3; })) << bob.Log();
    EXPECT_EQ(call->GetState(), csActive);

    // A lost ACK would make baresip give up the call after 32 s of repeating its answer.
    std::this_thread::sleep_for(40s);
    EXPECT_EQ(call->GetState(), csActive);
    EXPECT_TRUE(bob.WaitEvent("CALL_CLOSED", 0ms).empty()) << bob.Log();

    alice.Engine->EndCall(call);
    EXPECT_TRUE(WaitState(call, csInactive));
    EXPECT_FALSE(bob.WaitEvent("CALL_CLOSED").empty());
    EXPECT_EQ(alice.Handler->Count("bye"), 1);
}

TEST_F(CallsTest, DigitByInfoReachesBaresip)
{
    lab::TBaresip bob(Proxy, "bob", "bob-secret");
    TOurPhone alice(Proxy, "alice", "alice-secret");
    const ISipCallPtr call = alice.Engine->AddCall(alice.Account, "bob", 0, 0);
    ASSERT_TRUE(WaitState(call, csActive)) << bob.Log();
    alice.Engine->SendInfoDtmf(call, "5");
    const std::string dtmf = bob.WaitEvent("CALL_DTMF_START");
    EXPECT_NE(dtmf.find("\"param\":\"5\""), std::string::npos)
        << dtmf << bob.Log() << alice.Handler->Received();
}

TEST_F(CallsTest, BaresipCallsEngineAndHangsUp)
{
    lab::TBaresip bob(Proxy, "bob", "bob-secret");
    TOurPhone alice(Proxy, "alice", "alice-secret");
    bob.Command("dial", "sip:alice@127.0.0.1");
    const ISipCallPtr call = alice.WaitInvite();
    ASSERT_TRUE(call) << bob.Log();
    alice.Engine->AnswerCall(call);
    EXPECT_FALSE(bob.WaitEvent("CALL_ESTABLISHED").empty()) << bob.Log();
    EXPECT_EQ(call->GetState(), csActive);
    bob.Command("hangup");
    EXPECT_TRUE(WaitState(call, csInactive));
    EXPECT_EQ(call->GetReason(), "");
}

TEST_F(CallsTest, TwoEnginesCallEachOther)
{
    TOurPhone alice(Proxy, "alice", "alice-secret");
    TOurPhone carol(Proxy, "carol", "carol-secret");
    const ISipCallPtr outgoing = alice.Engine->AddCall(alice.Account, "carol", 0, 0);
    const ISipCallPtr incoming = carol.WaitInvite();
    ASSERT_TRUE(incoming);
    EXPECT_TRUE(WaitState(outgoing, csRinging));
    carol.Engine->AnswerCall(incoming);
    ASSERT_TRUE(WaitState(outgoing, csActive));

    alice.Engine->SendInfoDtmf(outgoing, "7");
    EXPECT_TRUE(lab::WaitUntil([&] { return incoming->GetUserInput() == "7"; }));
    EXPECT_EQ(carol.Handler->Count("dtmf 7"), 1);

    // The side that was called holds and resumes along the same dialog.
    carol.Engine->HoldCall(incoming);
    EXPECT_TRUE(lab::WaitUntil([&] { return carol.Handler->Count("inviteok") == 1; }));
    EXPECT_EQ(incoming->GetState(), csHold);
    carol.Engine->UnHoldCall(incoming);
    EXPECT_TRUE(lab::WaitUntil([&] { return carol.Handler->Count("inviteok") == 2; }));

    carol.Engine->EndCall(incoming);
    EXPECT_TRUE(WaitState(outgoing, csInactive));
    EXPECT_TRUE(WaitState(incoming, csInactive));
}

// The far end holds and resumes; then the side that did not re-INVITE sends a digit and
// transfers, as caller and as callee. The proxy routes those requests, and the BYE that
// ends the transfer, only along the route set the dialog was set up with.
TEST_F(CallsTest, SideThatDidNotHoldSendsADigitAndTransfersAfterwards)
{
    lab::TBaresip bob(Proxy, "bob", "bob-secret");
    lab::TBaresip carol(Proxy, "carol", "carol-secret");
    TOurPhone alice(Proxy, "alice", "alice-secret");
    for (const bool aliceCalls : {true, false}) {
        SCOPED_TRACE(aliceCalls ? "alice calls" : "bob calls");
        ISipCallPtr call;
        if (aliceCalls) {
            call = alice.Engine->AddCall(alice.Account, "bob", 0, 0);
        } else {
            bob.Command("dial", "sip:alice@127.0.0.1");
            call = alice.WaitInvite();
            ASSERT_TRUE(call) << bob.Log();
            alice.Engine->AnswerCall(call);
        }
        ASSERT_TRUE(WaitState(call, csActive)) << bob.Log();
        ASSERT_TRUE(lab::WaitUntil([&] { return bob.Events().size() > 0; }));
        const int32_t session = call->GetSessionNo();
        bob.Command("hold");
        ASSERT_TRUE(lab::WaitUntil([&] { return call->GetSessionNo() == session + 1; })) << bob.Log();
        bob.Command("resume");
        ASSERT_TRUE(lab::WaitUntil([&] { return call->GetSessionNo() == session + 2; })) << bob.Log();

        alice.Engine->SendInfoDtmf(call, "4");
        const std::string dtmf = bob.WaitEvent("CALL_DTMF_START");
        EXPECT_NE(dtmf.find("\"param\":\"4\""), std::string::npos) << alice.Handler->Received();
        const int established = Count(carol, "CALL_ESTABLISHED");
        const int closed = Count(bob, "CALL_CLOSED");
        alice.Engine->TransferCall(call, "carol");
        EXPECT_TRUE(WaitState(call, csInactive)) << alice.Handler->Received();
        ASSERT_TRUE(lab::WaitUntil([&] { return Count(carol, "CALL_ESTABLISHED") > established; })) << carol.Log();
        carol.Command("hangup");
        // bob's call with alice and then the one with carol are over before the next round.
        ASSERT_TRUE(lab::WaitUntil([&] { return Count(bob, "CALL_CLOSED") >= closed + 2; })) << bob.Log();
    }
}

TEST_F(CallsTest, CancelBusyAndNoCommonCodecEndCallsBeforeTheAnswer)
{
    lab::TBaresip bob(Proxy, "bob", "bob-secret", "manual");
    TOurPhone alice(Proxy, "alice", "alice-secret");

    const ISipCallPtr call = alice.Engine->AddCall(alice.Account, "bob", 0, 0);
    ASSERT_TRUE(WaitState(call, csRinging)) << bob.Log();
    alice.Engine->EndCall(call);
    EXPECT_TRUE(WaitState(call, csInactive));
    EXPECT_FALSE(bob.WaitEvent("CALL_CLOSED").empty()) << bob.Log();

    bob.Command("dial", "sip:alice@127.0.0.1");
    const ISipCallPtr busy = alice.WaitInvite();
    ASSERT_TRUE(busy);
    alice.Engine->SendBusy(busy);
    alice.Engine->ReleaseCall(busy);
    EXPECT_TRUE(lab::WaitUntil([&] { return bob.Events().size() > 0 && bob.Log().find("486 Busy") != std::string::npos; }))
        << bob.Log();

    alice.Engine->SetCodecs({3});
    const size_t offered = alice.Handler->Invites().size();
    bob.Command("dial", "sip:alice@127.0.0.1");
    EXPECT_TRUE(lab::WaitUntil([&] { return bob.Log().find("488 Not Acceptable") != std::string::npos; })) << bob.Log();
    EXPECT_EQ(alice.Handler->Invites().size(), offered);
}

TEST_F(CallsTest, UnansweredCallTimesOutAfterTwoMinutesOfSimulatedTime)
{
    lab::TBaresip bob(Proxy, "bob", "bob-secret", "manual");
    TOurPhone alice(Proxy, "alice", "alice-secret");
    const ISipCallPtr call = alice.Engine->AddCall(alice.Account, "bob", 0, 0);
    ASSERT_TRUE(WaitState(call, csRinging)) << bob.Log();
    alice.Clock = alice.Clock.load() + SecondsToDateTime(119);
    alice.Engine->CheckTimeouts();
    EXPECT_EQ(call->GetState(), csRinging);
    alice.Clock = alice.Clock.load() + SecondsToDateTime(2);
    alice.Engine->CheckTimeouts();
    EXPECT_EQ(call->GetState(), csInactive);
    EXPECT_EQ(call->GetReason(), "408");
}

// What a phone does not do on demand, SIPp does: a caller from another domain that holds
// with a re-INVITE to 0.0.0.0, sends "#" by INFO and hangs up, all through the proxy.
TEST_F(CallsTest, CallerHoldsSendsADigitAndHangsUp)
{
    TOurPhone alice(Proxy, "alice", "alice-secret");
    lab::TScratchDir dir;
    lab::TProcess sipp({"sipp", "-sf", std::string(QUOREL_SOURCE_DIR) + "/tests/interop/calls/uac_hold_info.xml",
                        "-i", "127.0.0.2", "-p", std::to_string(test::FreeUdpPort()), "-s", "alice", "-m", "1",
                        "-timeout", "20s", "-timeout_error", "-nostdin", "-trace_msg", "-message_file",
                        dir.Path() + "/msg.log", Proxy.Server()},
                       dir.Path() + "/sipp.log");
    const ISipCallPtr call = alice.WaitInvite();
    ASSERT_TRUE(call) << sipp.Log();
    alice.Engine->AnswerCall(call);
    EXPECT_EQ(sipp.Wait(25s), 0) << lab::ReadFile(dir.Path() + "/msg.log");
    EXPECT_EQ(call->GetRemoteRtpAddress(), "0.0.0.0");
    EXPECT_EQ(alice.Handler->Count("dtmf #"), 1);
    EXPECT_EQ(call->GetUserInput(), "#");
    EXPECT_EQ(call->GetState(), csInactive);
}

TEST_F(CallsTest, SecondChallengeEndsTheCallWithItsReason)
{
    lab::TBaresip bob(Proxy, "bob", "bob-secret");
    TOurPhone alice(Proxy, "alice", "wrong-secret", false);
    const ISipCallPtr call = alice.Engine->AddCall(alice.Account, "bob", 0, 0);
    ASSERT_TRUE(WaitState(call, csInactive));
    EXPECT_EQ(call->GetReason(), "407");
    EXPECT_EQ(alice.Handler->Count("bye"), 1);
}

TEST_F(CallsTest, BlindTransferByReferEndsTheTransferredCall)
{
    lab::TBaresip bob(Proxy, "bob", "bob-secret");
    lab::TBaresip carol(Proxy, "carol", "carol-secret");
    TOurPhone alice(Proxy, "alice", "alice-secret");
    const ISipCallPtr call = alice.Engine->AddCall(alice.Account, "bob", 0, 0);
    ASSERT_TRUE(WaitState(call, csActive)) << bob.Log();
    alice.Engine->TransferCall(call, "carol");
    EXPECT_TRUE(WaitState(call, csInactive)) << bob.Log();
    EXPECT_FALSE(carol.WaitEvent("CALL_ESTABLISHED").empty()) << bob.Log() << carol.Log();
}

TEST_F(CallsTest, RingingCallIsRedirectedAndTheCallerFollows)
{
    lab::TBaresip bob(Proxy, "bob", "bob-secret");
    lab::TBaresip carol(Proxy, "carol", "carol-secret");
    TOurPhone alice(Proxy, "alice", "alice-secret");
    bob.Command("dial", "sip:alice@127.0.0.1");
    const ISipCallPtr call = alice.WaitInvite();
    ASSERT_TRUE(call);
    alice.Engine->TransferCall(call, "carol");
    EXPECT_EQ(call->GetState(), csInactive);
    EXPECT_FALSE(carol.WaitEvent("CALL_ESTABLISHED").empty()) << bob.Log() << carol.Log();
}

TEST_F(CallsTest, MessageIsChallengedOnceAndDelivered)
{
    lab::TBaresip bob(Proxy, "bob", "bob-secret");
    TOurPhone alice(Proxy, "alice", "alice-secret");
    alice.Engine->SendTextMessage(alice.Account, "bob", "hello from the lab");
    // baresip itself accepts the retry that carried our credentials.
    EXPECT_TRUE(lab::WaitUntil([&] {
        const std::string received = alice.Handler->Received();
        return received.find("SIP/2.0 200 OK") != std::string::npos &&
               received.find("MESSAGE\r\nCall-ID") != std::string::npos &&
               received.find("Server: baresip") != std::string::npos;
    })) << alice.Handler->Received();
    EXPECT_EQ(alice.Account->GetIMText(), "");
    const std::string received = alice.Handler->Received();
    // Status lines only: "407" may also stand in a random tag, branch or nonce.
    const std::string challenge = "SIP/2.0 407 ";
    ASSERT_NE(received.find(challenge), std::string::npos) << "the proxy challenged";
    EXPECT_EQ(received.find(challenge), received.rfind(challenge)) << "one challenge, one retry";
}

}  // namespace
}  // namespace quorel
