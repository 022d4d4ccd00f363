// Datagrams lost on the way, over real loopback UDP: the engine sends its requests and its
// answers to INVITEs again on their schedule (read off an injected clock, the timers run by
// RunTimers), gives up what nobody answers, and takes a copy of a message it has handled
// as a copy: the answer again, never a second call, notification or digit.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "sip/sip.h"
#include "sip/sipmessage.h"
#include "sip/transactions.h"
#include "support/sippeer.h"
#include "support/wait.h"

namespace quorel {
namespace {

using std::chrono::milliseconds;
using test::FirstLine;
using test::Header;
using test::Reply;
using test::Sdp;
using test::TRecordingHandler;
using test::TSipPeer;

// Waits between the copies of a request: INVITE doubles without bound, the others up to 4 s.
const std::vector<int> kInviteWaits{500, 1000, 2000, 4000, 8000, 16000};
// Also our final answer to an INVITE, until its ACK.
const std::vector<int> kRequestWaits{500, 1000, 2000, 4000, 4000, 4000, 4000, 4000, 4000, 4000};

class RetransmissionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Engine = test::StartEngine(Handler, Clock);
        Account = Engine->AddAccount("", "127.0.0.1:" + std::to_string(Proxy.Port()), "100", "secret", "");
        Second = Engine->AddAccount("", "127.0.0.2:" + std::to_string(Other.Port()), "101", "secret", "");
        Account->SetState(rsConnected);
        Second->SetState(rsConnected);
        Proxy.Talk(Engine->GetLocalPort(), Handler);
        Other.Talk(Engine->GetLocalPort(), Handler);
        Engine->SetTearDownPause(milliseconds(0));
    }

    // Nothing is left to un-register: the engine stops without waiting for answers.
    void TearDown() override
    {
        Account->SetState(rsDisconnected);
        Second->SetState(rsDisconnected);
    }

    // Moves the clock on and runs what is due.
    void Step(int Ms)
    {
        test::AdvanceClock(Clock, milliseconds(Ms));
        Engine->RunTimers();
    }

    // Original comes again from the engine to Peer after each wait, and not before it.
    void ExpectCopies(TSipPeer& Peer, const std::string& Original, const std::vector<int>& Waits)
    {
        for (const int wait : Waits) {
            SCOPED_TRACE("copy after " + std::to_string(wait) + " ms");
            Step(wait - 20);
            Peer.ExpectNothing();
            Step(20);
            Peer.ExpectCopy(Original);
        }
    }

    // Steps the clock through Ms without anything being sent to either server.
    void ExpectQuietFor(int Ms)
    {
        for (int passed = 0; passed < Ms; passed += 1000)
            Step(1000);
        Proxy.ExpectNothing();
        Other.ExpectNothing();
    }

    // A call from Account to 200, answered and acknowledged; Invite and Ack get the texts.
    ISipCallPtr PlaceAnsweredCall(std::string& Invite, std::string& Ack)
    {
        const ISipCallPtr call = Engine->AddCall(Account, "200", 0, 0);
        Invite = Proxy.Expect("INVITE ").Text();
        Proxy.Deliver(OkTo(Invite));
        Ack = Proxy.Expect("ACK ").Text();
        return call;
    }

    static std::string OkTo(const std::string& Invite, int RtpPort = 40000)
    {
        return Reply(Invite, "200 OK", "Contact: <sip:200@127.0.0.1:5999>\r\nContent-Type: application/sdp\r\n",
                     Sdp("0", "127.0.0.1", RtpPort));
    }

    // An incoming call from bob through Peer, ringing; Ringing gets our 180.
    ISipCallPtr Ring(TSipPeer& Peer, const std::string& CallID, std::string& Ringing)
    {
        Peer.Deliver(IncomingInvite(Peer, CallID));
        Peer.Expect("SIP/2.0 100 ");
        Ringing = Peer.Expect("SIP/2.0 180 ").Text();
        const auto invites = Handler->Invites();
        if (invites.empty())
            return nullptr;
        invites.back()->SetState(csRinging);  // as the client does when it offers the call
        return invites.back();
    }

    // An INVITE from bob for user 100, through Peer.
    std::string IncomingInvite(TSipPeer& Peer, const std::string& CallID)
    {
        return test::IncomingInvite(Engine->GetLocalPort(), Peer.Port(), CallID, "18 8",
                                    &Peer == &Other ? "127.0.0.2" : "127.0.0.1");
    }

    std::string InDialog(TSipPeer& Peer, const std::string& Method, const std::string& CallID, int CSeq,
                         const std::string& Extra = "", const std::string& Body = "")
    {
        return test::InDialogRequest(Engine->GetLocalPort(), Peer.Port(), Method, CallID, CSeq, Extra, Body);
    }

    // First, so that it outlives the engine, which reads it on its socket thread.
    std::atomic<TDateTime> Clock{46000.5};
    TSipPeer Proxy;
    TSipPeer Other{"127.0.0.2"};  // the second account's server
    std::shared_ptr<TRecordingHandler> Handler = std::make_shared<TRecordingHandler>();
    std::shared_ptr<TSipEngine> Engine;
    ISipAccountPtr Account;
    ISipAccountPtr Second;
};

// Every request the engine sends goes again, byte for byte, on its schedule, to the server
// of its own account, and is given up after 32 s with what that means for its call or
// account.
class RetransmissionScheduleTest;

struct TScheduleCase {
    const char* name;
    // Sends the request through the fixture and returns the account whose server gets it.
    std::function<ISipAccountPtr(RetransmissionScheduleTest&, ISipCallPtr&)> start;
    const char* method;
    const std::vector<int>* waits;
    // What the request leaves while it waits (GivenUp false) and once it is given up.
    std::function<void(RetransmissionScheduleTest&, const ISipCallPtr&, bool GivenUp)> check;
};

class RetransmissionScheduleTest : public RetransmissionTest, public ::testing::WithParamInterface<TScheduleCase> {
public:
    // Test access for the table below.
    ISipAccountPtr First() { return Account; }
    ISipAccountPtr Next() { return Second; }
    TSipEngine& TheEngine() { return *Engine; }
    TRecordingHandler& Events() { return *Handler; }
    ISipCallPtr AnsweredCall()
    {
        std::string invite;
        std::string ack;
        const ISipCallPtr call = PlaceAnsweredCall(invite, ack);
        Handler->Clear();
        return call;
    }
    TSipPeer& ProxyPeer() { return Proxy; }
    TSipPeer& OtherPeer() { return Other; }
};

TEST_P(RetransmissionScheduleTest, CopiesFollowTheScheduleUntilGivenUp)
{
    const TScheduleCase& c = GetParam();
    ISipCallPtr call;
    const ISipAccountPtr account = c.start(*this, call);
    TSipPeer& server = account == Account ? Proxy : Other;
    TSipPeer& idle = account == Account ? Other : Proxy;
    const std::string original = server.Expect(std::string(c.method) + " ").Text();
    ExpectCopies(server, original, *c.waits);
    idle.ExpectNothing();
    // The last copy has had its 500 ms: then the transaction is given up, once.
    Step(400);
    server.ExpectNothing();
    {
        SCOPED_TRACE("waiting");
        c.check(*this, call, false);
    }
    Step(100);
    SCOPED_TRACE("given up");
    c.check(*this, call, true);
    server.ExpectNothing();  // giving up sends nothing
}

// Requests whose loss changes nothing: no report, the call goes on as it was.
const auto kNothingChanges = [](RetransmissionScheduleTest& s, const ISipCallPtr& call, bool) {
    EXPECT_TRUE(s.Events().Events().empty());
    if (call) {
        EXPECT_EQ(call->GetState(), csActive);
    }
};

INSTANTIATE_TEST_SUITE_P(
    EveryRequest, RetransmissionScheduleTest,
    ::testing::Values(TScheduleCase{"Invite",
                                    [](RetransmissionScheduleTest& s, ISipCallPtr& call) {
                                        call = s.TheEngine().AddCall(s.First(), "200", 0, 0);
                                        return s.First();
                                    },
                                    "INVITE", &kInviteWaits,
                                    [](RetransmissionScheduleTest& s, const ISipCallPtr& call, bool GivenUp) {
                                        EXPECT_EQ(call->GetState(), GivenUp ? csInactive : csConnecting);
                                        EXPECT_EQ(s.Events().Count("bye"), GivenUp ? 1 : 0);
                                        if (!GivenUp)
                                            return;
                                        EXPECT_EQ(call->GetReason(), "408");
                                        // Given up quietly (no CANCEL), and the port is free again.
                                        s.ProxyPeer().ExpectNothing();
                                        s.TheEngine().SetRtpPortMin(call->GetLocalRtpPort());
                                        s.TheEngine().SetRtpPortMax(call->GetLocalRtpPort());
                                        EXPECT_EQ(s.TheEngine().AllocRtpPort().Port(), call->GetLocalRtpPort());
                                    }},
                      TScheduleCase{"Register",
                                    [](RetransmissionScheduleTest& s, ISipCallPtr&) {
                                        s.TheEngine().SendRegister(s.Next());
                                        return s.Next();
                                    },
                                    "REGISTER", &kRequestWaits,
                                    [](RetransmissionScheduleTest& s, const ISipCallPtr&, bool GivenUp) {
                                        EXPECT_EQ(s.Next()->GetState(), GivenUp ? rsDisconnected : rsConnecting);
                                        const std::vector<std::string> reported{"no answer from 127.0.0.2:" +
                                                                                std::to_string(s.OtherPeer().Port())};
                                        EXPECT_EQ(s.Events().Failures(),
                                                  GivenUp ? reported : std::vector<std::string>{});
                                        EXPECT_EQ(s.First()->GetState(), rsConnected)
                                            << "the other account is left alone";
                                    }},
                      TScheduleCase{"Unregister",
                                    [](RetransmissionScheduleTest& s, ISipCallPtr&) {
                                        s.TheEngine().UnRegisterAccount(s.First());
                                        return s.First();
                                    },
                                    "REGISTER", &kRequestWaits,
                                    [](RetransmissionScheduleTest& s, const ISipCallPtr&, bool GivenUp) {
                                        EXPECT_EQ(s.First()->GetState(), GivenUp ? rsDisconnected : rsDisconnecting);
                                        EXPECT_EQ(s.Events().Count("regbye"), GivenUp ? 1 : 0);
                                    }},
                      TScheduleCase{"Bye",
                                    [](RetransmissionScheduleTest& s, ISipCallPtr& call) {
                                        call = s.AnsweredCall();
                                        s.TheEngine().EndCall(call);
                                        return s.First();
                                    },
                                    "BYE", &kRequestWaits,
                                    [](RetransmissionScheduleTest& s, const ISipCallPtr& call, bool GivenUp) {
                                        // The call ends here once the far end has had every chance to answer.
                                        EXPECT_EQ(call->GetState() == csInactive, GivenUp);
                                        EXPECT_EQ(s.Events().Count("bye"), GivenUp ? 1 : 0);
                                        EXPECT_EQ(call->GetActive(), !GivenUp);
                                    }},
                      TScheduleCase{"Info",
                                    [](RetransmissionScheduleTest& s, ISipCallPtr& call) {
                                        call = s.AnsweredCall();
                                        s.TheEngine().SendInfoDtmf(call, "5");
                                        return s.First();
                                    },
                                    "INFO", &kRequestWaits, kNothingChanges},
                      TScheduleCase{"Refer",
                                    [](RetransmissionScheduleTest& s, ISipCallPtr& call) {
                                        call = s.AnsweredCall();
                                        s.TheEngine().TransferCall(call, "300");
                                        return s.First();
                                    },
                                    "REFER", &kRequestWaits,
                                    [](RetransmissionScheduleTest& s, const ISipCallPtr& call, bool GivenUp) {
                                        // Until given up the transfer waits; then the call goes on.
                                        EXPECT_EQ(call->GetState(), GivenUp ? csActive : csTransferring);
                                        EXPECT_TRUE(s.Events().Events().empty());
                                    }},
                      TScheduleCase{"Message",
                                    [](RetransmissionScheduleTest& s, ISipCallPtr&) {
                                        s.TheEngine().SendTextMessage(s.Next(), "200", "hello");
                                        return s.Next();
                                    },
                                    "MESSAGE", &kRequestWaits, kNothingChanges},
                      TScheduleCase{"Cancel",
                                    [](RetransmissionScheduleTest& s, ISipCallPtr& call) {
                                        call = s.TheEngine().AddCall(s.First(), "200", 0, 0);
                                        const std::string invite = s.ProxyPeer().Expect("INVITE ").Text();
                                        s.ProxyPeer().Deliver(Reply(invite, "180 Ringing"));  // no more INVITE copies
                                        s.TheEngine().EndCall(call);
                                        return s.First();
                                    },
                                    "CANCEL", &kRequestWaits,
                                    [](RetransmissionScheduleTest& s, const ISipCallPtr& call, bool) {
                                        // The call waits for its final answer either way: the setup
                                        // timeout ends it when none comes.
                                        EXPECT_EQ(call->GetState(), csRinging);
                                        EXPECT_EQ(s.Events().Count("bye"), 0);
                                    }}),
    [](const ::testing::TestParamInfo<TScheduleCase>& Info) { return std::string(Info.param.name); });

TEST_F(RetransmissionTest, ProvisionalAnswerStopsInviteCopiesAndSpacesOthers)
{
    // INVITE: a 100 stops the copies, and the call's own setup timeout decides, not 32 s.
    const ISipCallPtr call = Engine->AddCall(Account, "200", 0, 0);
    const std::string invite = Proxy.Expect("INVITE ").Text();
    Step(500);
    Proxy.ExpectCopy(invite);
    Proxy.Deliver(Reply(invite, "100 Trying"));
    ExpectQuietFor(40000);
    EXPECT_EQ(call->GetState(), csConnecting);

    // BYE: a 100 moves the copies 4 s apart; the 200 ends them and the call.
    Proxy.Deliver(OkTo(invite));
    Proxy.Expect("ACK ");
    Handler->Clear();
    Engine->EndCall(call);
    const std::string bye = Proxy.Expect("BYE ").Text();
    Proxy.Deliver(Reply(bye, "100 Trying"));
    ExpectCopies(Proxy, bye, {4000, 4000});
    Proxy.Deliver(Reply(bye, "200 OK"));
    EXPECT_EQ(call->GetState(), csInactive);
    ExpectQuietFor(40000);
    EXPECT_EQ(Handler->Events(), (std::vector<std::string>{"bye", "stopmedia"}));
}

// We place the call: our INVITE is lost once, the far end's 200 comes twice (our ACK was
// lost), then the far end, which did not start the call, hangs up, and our 200 to its BYE
// is lost.
TEST_F(RetransmissionTest, OutgoingCallSurvivesEveryLostMessage)
{
    const ISipCallPtr call = Engine->AddCall(Account, "200", 0, 0);
    const std::string invite = Proxy.Expect("INVITE ").Text();  // lost
    Step(500);
    Proxy.ExpectCopy(invite);
    Proxy.Deliver(Reply(invite, "180 Ringing"));
    Proxy.Deliver(OkTo(invite));
    const std::string ack = Proxy.Expect("ACK ").Text();  // lost
    Proxy.Deliver(OkTo(invite));
    Proxy.ExpectCopy(ack);
    Proxy.Deliver(OkTo(invite));
    Proxy.ExpectCopy(ack);
    EXPECT_EQ(call->GetState(), csActive);
    EXPECT_EQ(Handler->Events(), (std::vector<std::string>{"ringback", "startmedia", "inviteok"}));
    ExpectQuietFor(40000);

    const std::string bye = InDialog(Proxy, "BYE", call->GetCallID(), 7);
    Proxy.Deliver(bye);
    const std::string ok = Proxy.Expect("SIP/2.0 200 ").Text();  // lost
    Proxy.Deliver(bye);
    Proxy.ExpectCopy(ok);
    EXPECT_EQ(call->GetState(), csInactive);
    EXPECT_EQ(Handler->Count("bye"), 1);
    EXPECT_EQ(Handler->Count("stopmedia"), 1);
    ExpectQuietFor(40000);
    EXPECT_EQ(Engine->TransactionCount(), 0u) << "everything is forgotten in the end";
}

// The far end places the call through the second account's server: our 180 is lost, our
// 200 is lost twice, then we, who did not start the call, hang up and our BYE is lost, and
// the far end's 200 to it comes twice.
TEST_F(RetransmissionTest, IncomingCallSurvivesEveryLostMessage)
{
    std::string ringing;
    const ISipCallPtr call = Ring(Other, "in1@bob", ringing);
    ASSERT_TRUE(call);
    const std::string invite = IncomingInvite(Other, "in1@bob");
    Other.Deliver(invite);
    Other.ExpectCopy(ringing);
    EXPECT_EQ(Handler->Invites().size(), 1u);
    EXPECT_EQ(Handler->Count("invite"), 1);

    Engine->AnswerCall(call);
    const std::string ok = Other.Expect("SIP/2.0 200 ").Text();
    ExpectCopies(Other, ok, {500, 1000});
    Other.Deliver(invite);  // the caller heard nothing yet
    Other.ExpectCopy(ok);
    Other.Deliver(InDialog(Other, "ACK", "in1@bob", 5));
    Other.ExpectNothing();
    ExpectQuietFor(40000);
    EXPECT_EQ(call->GetState(), csActive);
    EXPECT_EQ(Handler->Count("invite"), 1);
    EXPECT_EQ(Handler->Count("startmedia"), 1);

    Engine->EndCall(call);
    const std::string bye = Other.Expect("BYE ").Text();  // lost
    ExpectCopies(Other, bye, {500});
    Other.Deliver(Reply(bye, "200 OK"));
    EXPECT_EQ(call->GetState(), csInactive);
    Other.Deliver(Reply(bye, "200 OK"));
    EXPECT_EQ(Handler->Count("bye"), 1);
    ExpectQuietFor(40000);
    EXPECT_EQ(Engine->TransactionCount(), 0u);
}

// Answered after a long ring, and the ACK never comes.
TEST_F(RetransmissionTest, AnswerNeverAcknowledgedHangsUpWithBye)
{
    std::string ringing;
    const ISipCallPtr call = Ring(Proxy, "in2@bob", ringing);
    ASSERT_TRUE(call);
    ExpectQuietFor(40000);  // the user takes a while
    Engine->AnswerCall(call);
    const std::string ok = Proxy.Expect("SIP/2.0 200 ").Text();
    ExpectCopies(Proxy, ok, kRequestWaits);
    Step(400);
    Proxy.ExpectNothing();
    EXPECT_EQ(call->GetState(), csActive);
    Step(100);
    const std::string bye = Proxy.Expect("BYE ").Text();
    EXPECT_EQ(Header(bye, "Call-ID"), "in2@bob");
    Proxy.Deliver(Reply(bye, "200 OK"));
    EXPECT_EQ(call->GetState(), csInactive);
    EXPECT_EQ(Handler->Count("bye"), 1);
}

// A refusal of ours to an INVITE goes again until its ACK, like an answer, but giving it
// up ends nothing more.
TEST_F(RetransmissionTest, RefusalGoesAgainUntilAcknowledged)
{
    std::string ringing;
    const ISipCallPtr call = Ring(Proxy, "in3@bob", ringing);
    ASSERT_TRUE(call);
    Engine->SendBusy(call);
    const std::string busy = Proxy.Expect("SIP/2.0 486 ").Text();
    ExpectCopies(Proxy, busy, {500, 1000});
    Proxy.Deliver(InDialog(Proxy, "ACK", "in3@bob", 5));
    ExpectQuietFor(40000);
}

// Copies of the far end's requests within a call are answered again and acted on once; a
// new request that reuses the branch with a new CSeq is a new request.
TEST_F(RetransmissionTest, RepeatedRequestsAreAnsweredAgainAndActedOnOnce)
{
    struct TCase {
        const char* method;
        std::string extra;
        std::string body;
        std::vector<std::string> events;  // after the request and its copy
    } cases[] = {
        {"INFO", "Content-Type: application/dtmf-relay\r\n", "Signal=5\r\nDuration=160\r\n", {"dtmf 5"}},
        {"OPTIONS", "", "", {}},
        {"INVITE", "Content-Type: application/sdp\r\n", Sdp("0", "127.0.0.1", 40010), {}},
        {"NOTIFY", "Event: refer\r\n", "", {}},
    };
    std::string invite;
    std::string ack;
    const ISipCallPtr call = PlaceAnsweredCall(invite, ack);
    int cseq = 10;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.method);
        Handler->Clear();
        const std::string request = InDialog(Proxy, c.method, call->GetCallID(), ++cseq, c.extra, c.body);
        Proxy.Deliver(request);
        const std::string answer = Proxy.Expect("SIP/2.0 200 ").Text();
        Proxy.Deliver(request);
        Proxy.ExpectCopy(answer);
        Proxy.ExpectNothing();
        EXPECT_EQ(Handler->Events(), c.events);
        if (std::string(c.method) == "INVITE")
            Proxy.Deliver(InDialog(Proxy, "ACK", call->GetCallID(), cseq));
    }
    // The same branch with a new CSeq: a second digit.
    Handler->Clear();
    const std::string info =
        InDialog(Proxy, "INFO", call->GetCallID(), ++cseq, "Content-Type: application/dtmf-relay\r\n", "Signal=7\r\n");
    Proxy.Deliver(info);
    Proxy.Expect("SIP/2.0 200 ");
    EXPECT_EQ(Handler->Events(), std::vector<std::string>{"dtmf 7"});
    EXPECT_EQ(call->GetState(), csActive);
}

// The far end gives up a ringing call and its CANCEL comes twice: one 200 each, one 487,
// one end of the call.
TEST_F(RetransmissionTest, RepeatedCancelEndsTheCallOnce)
{
    std::string ringing;
    const ISipCallPtr call = Ring(Proxy, "in4@bob", ringing);
    ASSERT_TRUE(call);
    Handler->Clear();
    // The CANCEL repeats the INVITE's Via, Call-ID and CSeq number.
    std::string request = IncomingInvite(Proxy, "in4@bob");
    request.replace(0, 6, "CANCEL");
    request.replace(request.find("CSeq: 5 INVITE"), 14, "CSeq: 5 CANCEL");
    Proxy.Deliver(request);
    const std::string ok = Proxy.Expect("SIP/2.0 200 ").Text();
    Proxy.Expect("SIP/2.0 487 ");
    Proxy.Deliver(request);
    Proxy.ExpectCopy(ok);
    EXPECT_EQ(Handler->Count("bye"), 1);
    EXPECT_EQ(call->GetState(), csInactive);
}

// Two accounts register at once; the second server loses the first REGISTER and then
// repeats its challenge: each account registers once, with one notification each, and
// every copy goes to its own server.
TEST_F(RetransmissionTest, TwoAccountsRegisterThroughLostAndRepeatedAnswers)
{
    Engine->SendRegister(Account);
    Engine->SendRegister(Second);
    const test::TReceived first = Proxy.Expect("REGISTER ");
    const std::string second = Other.Expect("REGISTER ").Text();  // lost
    first.Reply("200 OK");
    Step(500);
    Other.ExpectCopy(second);
    Proxy.ExpectNothing();
    const std::string challenge = test::Challenge(second, "401");
    Other.Deliver(challenge);
    const std::string withCredentials = Other.Expect("REGISTER ").Text();
    EXPECT_NE(Header(withCredentials, "Authorization"), "");
    Other.Deliver(challenge);  // the challenge again must not end the attempt
    Other.ExpectNothing();
    EXPECT_EQ(Second->GetState(), rsAutConnecting);
    Other.Deliver(Reply(withCredentials, "200 OK"));
    EXPECT_EQ(Account->GetState(), rsConnected);
    EXPECT_EQ(Second->GetState(), rsConnected);
    EXPECT_EQ(Handler->Events(), (std::vector<std::string>{"regok", "regok"}));
    ExpectQuietFor(40000);
}

// A registrar that answers each copy of a REGISTER afresh (a new challenge, not the same
// datagram): the answer to a copy that comes after our REGISTER with credentials is stale and
// must neither end the attempt as a second challenge nor be taken for its answer. The first
// account is on its way too.
TEST_F(RetransmissionTest, FreshAnswerToAnEarlierCopyOfARegisterIsIgnored)
{
    Engine->SendRegister(Account);
    Engine->SendRegister(Second);
    const test::TReceived first = Proxy.Expect("REGISTER ");
    const std::string second = Other.Expect("REGISTER ").Text();
    Other.Deliver(test::Challenge(second, "401"));
    const std::string withCredentials = Other.Expect("REGISTER ").Text();
    Other.Deliver(test::Challenge(second, "401", "", "LATE"));  // to a copy of the first
    Other.ExpectNothing();
    EXPECT_EQ(Second->GetState(), rsAutConnecting);
    first.Reply("200 OK");
    Other.Deliver(Reply(withCredentials, "200 OK"));
    EXPECT_EQ(Account->GetState(), rsConnected);
    EXPECT_EQ(Second->GetState(), rsConnected);
    EXPECT_EQ(Handler->Events(), (std::vector<std::string>{"regok", "regok"}));
}

// The registrar is out of reach: the REGISTER is given up, and the account is tried again
// within the backoff. Then the registrar comes back and its answers to the copies of the
// given-up REGISTER arrive late, before and after the challenge to the current one: none
// of them stands for an answer to the current attempt. The second account registers in
// between and refreshes afterwards, undisturbed.
TEST_F(RetransmissionTest, LateAnswersToAGivenUpRegisterAreIgnored)
{
    Engine->SendRegister(Account);
    Engine->SendRegister(Second);
    const std::string lost = Proxy.Expect("REGISTER ").Text();
    Other.Expect("REGISTER ").Reply("200 OK");
    ExpectCopies(Proxy, lost, kRequestWaits);
    Step(500);
    ASSERT_EQ(Account->GetState(), rsDisconnected);
    for (int second = 0; second < 31 && Account->GetState() == rsDisconnected; ++second) {
        Step(1000);
        Engine->CheckTimeouts();
    }
    const std::string current = Proxy.Expect("REGISTER ").Text();
    ASSERT_NE(Header(current, "CSeq"), Header(lost, "CSeq"));

    Proxy.Deliver(test::Challenge(lost, "401", "", "LATE1"));
    Proxy.ExpectNothing();
    EXPECT_EQ(Account->GetState(), rsConnecting);
    Proxy.Deliver(test::Challenge(current, "401"));
    const std::string withCredentials = Proxy.Expect("REGISTER ").Text();
    EXPECT_NE(Header(withCredentials, "Authorization"), "");
    // A second challenge would mean our credentials were refused; this one is not ours.
    Proxy.Deliver(test::Challenge(lost, "401", "", "LATE2"));
    Proxy.Deliver(Reply(lost, "200 OK"));
    Proxy.ExpectNothing();
    EXPECT_EQ(Account->GetState(), rsAutConnecting);
    Proxy.Deliver(Reply(withCredentials, "200 OK"));
    EXPECT_EQ(Account->GetState(), rsConnected);
    EXPECT_EQ(Handler->Events(), (std::vector<std::string>{"regok", "regbye", "regok"}));

    // The second account, whose server did not lose anything, refreshes in its time.
    Handler->Clear();
    for (int second = 0; second < 600 && Second->GetState() == rsConnected; second += 10) {
        Step(10000);
        Engine->CheckTimeouts();
    }
    Other.Expect("REGISTER ").Reply("200 OK");
    EXPECT_EQ(Second->GetState(), rsConnected);
    EXPECT_EQ(Account->GetState(), rsConnected);
}

// The far end's requests within a call overtake one another on the way: one that comes
// after a later one of the same dialog (a lower CSeq) is refused with 500 and changes
// nothing; an older hold must not undo the resume. On a call we placed (second account)
// and on one we took (first account); our side hangs up afterwards as usual.
TEST_F(RetransmissionTest, OvertakenRequestsAreRefusedAndNotActedOn)
{
    struct TCase {
        const char* method;
        std::string extra;
        std::string body;
    } cases[] = {
        {"INVITE", "Content-Type: application/sdp\r\n", Sdp("0", "127.0.0.1", 40020)},
        {"INFO", "Content-Type: application/dtmf-relay\r\n", "Signal=5\r\nDuration=160\r\n"},
        {"BYE", "", ""},
    };
    for (const bool weCalled : {true, false}) {
        SCOPED_TRACE(weCalled ? "a call we placed" : "a call we took");
        TSipPeer& peer = weCalled ? Other : Proxy;
        // The far end's requests, with its own address in the Via.
        const auto request = [&](const std::string& Method, const std::string& CallID, int CSeq,
                                 const std::string& Extra = "", const std::string& Body = "") {
            std::string text = InDialog(peer, Method, CallID, CSeq, Extra, Body);
            if (&peer == &Other)
                text.replace(text.find("UDP 127.0.0.1:"), 14, "UDP 127.0.0.2:");
            return text;
        };
        ISipCallPtr call;
        if (weCalled) {
            call = Engine->AddCall(Second, "200", 0, 0);
            Other.Deliver(OkTo(Other.Expect("INVITE ").Text()));
            Other.Expect("ACK ");
        } else {
            std::string ringing;
            call = Ring(Proxy, "in6@bob", ringing);
            ASSERT_TRUE(call);
            Engine->AnswerCall(call);
            Proxy.Expect("SIP/2.0 200 ");
            Proxy.Deliver(request("ACK", "in6@bob", 5));
        }
        // The latest request: a re-INVITE that moves the far end's media.
        peer.Deliver(request("INVITE", call->GetCallID(), 20, "Content-Type: application/sdp\r\n",
                             Sdp("0", "127.0.0.1", 40030)));
        peer.Expect("SIP/2.0 200 ");
        peer.Deliver(request("ACK", call->GetCallID(), 20));
        Handler->Clear();
        int cseq = 10;
        for (const TCase& c : cases) {
            SCOPED_TRACE(c.method);
            peer.Deliver(request(c.method, call->GetCallID(), ++cseq, c.extra, c.body));
            const test::TReceived refusal = peer.Expect("SIP/2.0 500 ");
            EXPECT_EQ(refusal.Line(), "SIP/2.0 500 Server Internal Error");
            EXPECT_EQ(refusal.Header("CSeq"), std::to_string(cseq) + " " + c.method);
            if (std::string(c.method) == "INVITE")
                peer.Deliver(request("ACK", call->GetCallID(), cseq));
        }
        peer.ExpectNothing();
        EXPECT_EQ(Handler->Events(), std::vector<std::string>{});
        EXPECT_EQ(call->GetState(), csActive);
        EXPECT_EQ(call->GetRemoteRtpPort(), 40030);

        Engine->EndCall(call);
        peer.Expect("BYE ").Reply("200 OK");
        EXPECT_EQ(call->GetState(), csInactive);
        EXPECT_EQ(Handler->Count("bye"), 1);
    }
}

// An account whose server is given by name has two service targets: Silent, which stops
// answering, and Backup. A second account on the same name is not moved by the first one's
// failures, nor are the fixture's accounts on servers given by address.
class ServiceFailoverTest : public RetransmissionTest {
protected:
    void SetUp() override
    {
        RetransmissionTest::SetUp();
        Silent.Talk(Engine->GetLocalPort(), Handler);
        Backup.Talk(Engine->GetLocalPort(), Handler);
        test::ReplaceHook(*Engine, &TSipEngineHooks::ServerLookup, [this](const std::string&) {
            return std::vector<TSipTarget>{{"127.0.0.1", Silent.Port()}, {"127.0.0.1", Backup.Port()}};
        });
        Service = Engine->AddAccount("", "example.test", "300", "secret", "");
        Neighbour = Engine->AddAccount("", "example.test", "301", "secret", "");
        Service->SetState(rsConnected);
        Neighbour->SetState(rsConnected);
    }

    void TearDown() override
    {
        Service->SetState(rsDisconnected);
        Neighbour->SetState(rsDisconnected);
        RetransmissionTest::TearDown();
    }

    // Peer never answers Request: its copies come on Waits, then it is given up at 32 s.
    void Unanswered(TSipPeer& Peer, const std::string& Request, const std::vector<int>& Waits)
    {
        ExpectCopies(Peer, Request, Waits);
        int passed = 0;
        for (const int wait : Waits)
            passed += wait;
        Step(32000 - passed);
    }

    // Only the fixture's accounts and Neighbour: none of them has moved.
    void ExpectOthersInPlace()
    {
        EXPECT_EQ(Neighbour->GetServerPort(), Silent.Port());
        EXPECT_EQ(Account->GetServerPort(), Proxy.Port());
        EXPECT_EQ(Second->GetServerPort(), Other.Port());
    }

    TSipPeer Silent;
    TSipPeer Backup;
    ISipAccountPtr Service;
    ISipAccountPtr Neighbour;
};

// Nobody answers the INVITE at the first target: it is offered again at the next one as a
// new transaction of the same call (same Call-ID, From tag and offer, another branch and
// CSeq), the call goes on there, and the account's later requests go there too. Then the
// far end, which did not place the call, hangs up through the backup.
TEST_F(ServiceFailoverTest, UnansweredInviteIsOfferedAgainAtTheNextTarget)
{
    const ISipCallPtr call = Engine->AddCall(Service, "200", 0, 0);
    const std::string first = Silent.Expect("INVITE ").Text();
    Unanswered(Silent, first, kInviteWaits);
    const std::string second = Backup.Expect("INVITE ").Text();
    const TSipMessage was(first);
    const TSipMessage is(second);
    EXPECT_EQ(is.CallID, was.CallID);
    EXPECT_EQ(is.FromAddr, was.FromAddr);
    EXPECT_EQ(is.Sdp, was.Sdp);
    EXPECT_EQ(FirstLine(second), FirstLine(first));
    EXPECT_NE(TopViaBranch(is.Via), TopViaBranch(was.Via));
    EXPECT_NE(is.CSeq, was.CSeq);
    EXPECT_EQ(call->GetState(), csConnecting);
    EXPECT_EQ(Handler->Count("bye"), 0) << "the call did not end";
    EXPECT_EQ(Service->GetServerPort(), Backup.Port());
    ExpectOthersInPlace();

    Backup.Deliver(Reply(second, "180 Ringing"));
    Backup.Deliver(OkTo(second));
    Backup.Expect("ACK ");
    EXPECT_EQ(call->GetState(), csActive);
    EXPECT_EQ(Handler->Events(), (std::vector<std::string>{"ringback", "startmedia", "inviteok"}));
    Silent.ExpectNothing();

    // The account's next request, and a call of the untouched account on the same name.
    Engine->SendTextMessage(Service, "200", "hello");
    Backup.Expect("MESSAGE ").Reply("200 OK");
    const ISipCallPtr neighbours = Engine->AddCall(Neighbour, "201", 0, 0);
    Silent.Expect("INVITE ").Reply("486 Busy Here");
    Silent.Expect("ACK ");

    Backup.Deliver(InDialog(Backup, "BYE", call->GetCallID(), 7));
    Backup.Expect("SIP/2.0 200 ");
    EXPECT_EQ(call->GetState(), csInactive);
    EXPECT_EQ(Handler->Count("bye"), 2);  // this call and the neighbour's refused one
    EXPECT_EQ(neighbours->GetState(), csInactive);
    Silent.ExpectNothing();
    Proxy.ExpectNothing();
}

// When no target answers, the call ends with "408" after the last one, once, and the
// account starts again from the first target for its next request.
TEST_F(ServiceFailoverTest, CallEndsWithTimeoutWhenNoTargetAnswers)
{
    const ISipCallPtr call = Engine->AddCall(Service, "200", 0, 0);
    Unanswered(Silent, Silent.Expect("INVITE ").Text(), kInviteWaits);
    Unanswered(Backup, Backup.Expect("INVITE ").Text(), kInviteWaits);
    EXPECT_EQ(call->GetState(), csInactive);
    EXPECT_EQ(call->GetReason(), "408");
    EXPECT_EQ(Handler->Count("bye"), 1);
    EXPECT_EQ(Service->GetServerPort(), Silent.Port());
    ExpectOthersInPlace();
    ExpectQuietFor(40000);
    Silent.ExpectNothing();
    Backup.ExpectNothing();
    EXPECT_EQ(Engine->TransactionCount(), 0u);
}

// A text message the first target never answers moves its account on like any other
// request: the account's next message goes to the backup; the neighbour on the same name,
// whose message was answered meanwhile, stays.
TEST_F(ServiceFailoverTest, UnansweredMessageMovesTheAccountToTheNextTarget)
{
    Engine->SendTextMessage(Service, "200", "hello");
    const std::string first = Silent.Expect("MESSAGE ").Text();
    Engine->SendTextMessage(Neighbour, "200", "hello too");
    Silent.Expect("MESSAGE ").Reply("200 OK");
    Unanswered(Silent, first, kRequestWaits);
    EXPECT_EQ(Service->GetServerPort(), Backup.Port());
    ExpectOthersInPlace();
    Engine->SendTextMessage(Service, "200", "again");
    Backup.Expect("MESSAGE ").Reply("200 OK");
    Silent.ExpectNothing();
}

// A target that answered the call stops answering: our BYE goes unanswered, the call ends
// here, and the account's next call goes to the backup, where the far end answers and hangs
// up. A request of the other account on the same name, answered meanwhile, keeps it there.
TEST_F(ServiceFailoverTest, UnansweredByeMovesTheAccountForItsNextCall)
{
    const ISipCallPtr call = Engine->AddCall(Service, "200", 0, 0);
    const std::string invite = Silent.Expect("INVITE ").Text();
    Silent.Deliver(OkTo(invite));
    Silent.Expect("ACK ");
    Engine->SendTextMessage(Neighbour, "200", "hello");
    Silent.Expect("MESSAGE ").Reply("200 OK");
    Engine->EndCall(call);
    Unanswered(Silent, Silent.Expect("BYE ").Text(), kRequestWaits);
    EXPECT_EQ(call->GetState(), csInactive);
    EXPECT_EQ(Service->GetServerPort(), Backup.Port());
    ExpectOthersInPlace();

    const ISipCallPtr next = Engine->AddCall(Service, "200", 0, 0);
    const std::string again = Backup.Expect("INVITE ").Text();
    Backup.Deliver(OkTo(again, 40002));
    Backup.Expect("ACK ");
    EXPECT_EQ(next->GetState(), csActive);
    Backup.Deliver(InDialog(Backup, "BYE", next->GetCallID(), 9));
    Backup.Expect("SIP/2.0 200 ");
    EXPECT_EQ(next->GetState(), csInactive);
    Silent.ExpectNothing();
}

// With the real clock the engine's own timer thread sends the copies.
TEST(RetransmissionTimerThreadTest, SendsCopiesOnTheRealClock)
{
    const auto handler = std::make_shared<TRecordingHandler>();
    TSipPeer proxy;
    const auto engine =
        test::StoppedOnRelease(std::dynamic_pointer_cast<TSipEngine>(CreateSipEngine(test::FreeUdpPort())));
    engine->SetEventHandler(handler);
    engine->SetActive(true);
    const ISipAccountPtr account =
        engine->AddAccount("", "127.0.0.1:" + std::to_string(proxy.Port()), "100", "secret", "");
    proxy.Talk(engine->GetLocalPort(), handler);
    const ISipCallPtr call = engine->AddCall(account, "200", 0, 0);
    const std::string invite = proxy.Expect("INVITE ").Text();  // lost
    proxy.ExpectCopy(invite);
    proxy.Deliver(Reply(invite, "486 Busy here"));
    // A slow machine may send another copy before the refusal is handled.
    std::string next = proxy.Expect().Text();
    for (int copies = 0; next == invite && copies < 6; ++copies)
        next = proxy.Expect().Text();
    EXPECT_EQ(FirstLine(next), "ACK sip:200@127.0.0.1 SIP/2.0");
    EXPECT_EQ(call->GetState(), csInactive);
    engine->SetActive(false);  // stops the timer thread
}

}  // namespace
}  // namespace quorel
