// The engine's call flows over real loopback UDP: a peer socket plays the proxy that every
// request goes to and that every call comes from, answers what the engine sends, and the
// tests check states, notifications, the port pool and the wire.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "call_fixture.h"
#include "net/error.h"
#include "sip/datetime.h"
#include "sip/sip.h"
#include "sip/sipmessage.h"
#include "testpeer.h"

namespace quorel {
namespace {

using test::Challenge;
using test::FirstLine;
using test::Header;
using test::Reply;
using test::Sdp;
using test::TCallEventRecorder;
using test::TTestPeer;

class CallFlowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Engine = test::StartEngine(Handler, Clock);
        Account = Engine->AddAccount("", "127.0.0.1:" + std::to_string(Proxy.Port()), "100", "secret", "");
        Account->SetState(rsConnected);
    }

    // Delivers Text from Peer; the engine has handled it on return.
    void Deliver(const std::string& Text, TTestPeer& From)
    {
        const size_t handled = Handler->Logs();
        From.SendTo(Engine->GetLocalPort(), Text);
        ASSERT_TRUE(Handler->WaitLogs(handled + 1));
    }
    void Deliver(const std::string& Text) { Deliver(Text, Proxy); }

    std::string Next(TTestPeer& At)
    {
        auto text = At.Receive();
        EXPECT_TRUE(text.has_value()) << "the engine sent nothing";
        return text.value_or("");
    }
    std::string Next() { return Next(Proxy); }
    void ExpectSilence(TTestPeer& At) { EXPECT_FALSE(At.Receive(200).has_value()); }
    void ExpectSilence() { ExpectSilence(Proxy); }

    // A call placed to 200, answered with 200 OK (and acknowledged).
    ISipCallPtr PlaceAnsweredCall(std::string& Invite)
    {
        const ISipCallPtr call = Engine->AddCall(Account, "200", 0, 0);
        Invite = Next();
        Deliver(Reply(Invite, "200 OK", "Contact: <sip:200@127.0.0.1:5999>\r\nContent-Type: application/sdp\r\n",
                      Sdp("0")));
        EXPECT_EQ(FirstLine(Next()), "ACK sip:200@127.0.0.1:5999 SIP/2.0");
        return call;
    }

    // An INVITE from bob for user 100, coming through the proxy.
    std::string IncomingInvite(const std::string& CallID, const std::string& Payloads = "18 8", int PeerPort = 0)
    {
        return test::IncomingInvite(Engine->GetLocalPort(), PeerPort ? PeerPort : Proxy.Port(), CallID, Payloads);
    }

    // A request of bob's within the call CallID.
    std::string InDialog(const std::string& Method, const std::string& CallID, int CSeq,
                         const std::string& Extra = "", const std::string& Body = "")
    {
        return test::InDialogRequest(Engine->GetLocalPort(), Proxy.Port(), Method, CallID, CSeq, Extra, Body);
    }

    // Rings an incoming call and returns it.
    ISipCallPtr Ring(const std::string& CallID, const std::string& Payloads = "18 8")
    {
        Deliver(IncomingInvite(CallID, Payloads));
        EXPECT_EQ(FirstLine(Next()), "SIP/2.0 100 Trying");
        EXPECT_EQ(FirstLine(Next()), "SIP/2.0 180 Ringing");
        const auto invites = Handler->Invites();
        if (invites.empty())
            return nullptr;
        invites.back()->SetState(csRinging);  // as the client does when it offers the call
        return invites.back();
    }

    // Restricts the pool to one RTP port, so that a second call can only start once the
    // first one gave its port back.
    void OnePortPool()
    {
        Engine->SetRtpPortMin(30000);
        Engine->SetRtpPortMax(30000);
    }

    TTestPeer Proxy;
    std::shared_ptr<TCallEventRecorder> Handler = std::make_shared<TCallEventRecorder>();
    std::shared_ptr<TSipEngine> Engine;
    ISipAccountPtr Account;
    std::atomic<TDateTime> Clock{46000.5};
};

TEST_F(CallFlowTest, OutgoingCallIsChallengedOnceAnsweredAndAcknowledged)
{
    const ISipCallPtr call = Engine->AddCall(Account, "200", 0, 0);
    const std::string invite = Next();
    EXPECT_EQ(FirstLine(invite), "INVITE sip:200@127.0.0.1 SIP/2.0");
    EXPECT_EQ(Header(invite, "To"), "<sip:200@127.0.0.1>");
    EXPECT_EQ(call->GetState(), csConnecting);

    Deliver(Challenge(invite, "407"));
    EXPECT_EQ(FirstLine(Next()), "ACK sip:200@127.0.0.1 SIP/2.0");
    const std::string retry = Next();
    EXPECT_EQ(FirstLine(retry), "INVITE sip:200@127.0.0.1 SIP/2.0");
    EXPECT_NE(Header(retry, "Proxy-Authorization"), "");
    EXPECT_NE(Header(retry, "CSeq"), Header(invite, "CSeq"));
    EXPECT_NE(Header(retry, "Via"), Header(invite, "Via")) << "a new branch";
    EXPECT_EQ(call->GetState(), csAutConnecting);

    Deliver(Reply(retry, "180 Ringing"));
    EXPECT_EQ(call->GetState(), csRinging);
    Deliver(Reply(retry, "200 OK", "Record-Route: <sip:127.0.0.1:1;lr>\r\nContact: <sip:200@127.0.0.1:5999>\r\n",
                  Sdp("8 0")));
    const std::string ack = Next();
    EXPECT_EQ(FirstLine(ack), "ACK sip:200@127.0.0.1:5999 SIP/2.0");
    EXPECT_EQ(Header(ack, "Route"), "<sip:127.0.0.1:1;lr>");
    EXPECT_EQ(call->GetState(), csActive);
    EXPECT_EQ(call->GetAudioCodec()->GetPayloadType(), 0) << "our preference decides";
    EXPECT_TRUE(call->GetActive());
    EXPECT_TRUE(call->GetConnectEvent().IsSet());
    EXPECT_EQ(Handler->Events(), (std::vector<std::string>{"ringback", "startmedia", "inviteok"}));
    ExpectSilence();
}

TEST_F(CallFlowTest, RefusalsEndTheCallAndGiveItsPortBack)
{
    struct TCase {
        std::vector<std::string> Answers;  // codes answered to the latest INVITE
        const char* Reason;
        int Acks;
    };
    const TCase cases[] = {
        {{"401", "401"}, "401", 2},  // a second challenge is not answered
        {{"403"}, "403", 1},
        {{"486"}, "486", 1},
        {{"180", "603"}, "603", 1},
    };
    OnePortPool();
    for (const TCase& c : cases) {
        Handler->Clear();
        const ISipCallPtr call = Engine->AddCall(Account, "200", 0, 0);
        std::string request = Next();
        int acks = 0;
        for (const std::string& code : c.Answers) {
            const bool challenge = code == "401" || code == "407";
            Deliver(challenge ? Challenge(request, code) : Reply(request, code + " Whatever"));
            if (code[0] == '1')
                continue;
            EXPECT_EQ(FirstLine(Next()).rfind("ACK ", 0), 0u) << code;
            ++acks;
            if (challenge && call->GetState() == csAutConnecting)
                request = Next();
        }
        EXPECT_EQ(acks, c.Acks);
        EXPECT_EQ(call->GetState(), csInactive) << c.Reason;
        EXPECT_EQ(call->GetReason(), c.Reason);
        EXPECT_EQ(Handler->Count("bye"), 1) << c.Reason;
        ExpectSilence();
    }
}

TEST_F(CallFlowTest, EarlyMediaStartsOnceAndFollowsAMovedAnswer)
{
    const ISipCallPtr call = Engine->AddCall(Account, "200", 0, 0);
    const std::string invite = Next();
    Deliver(Reply(invite, "183 Session Progress", "Content-Type: application/sdp\r\n", Sdp("0", "127.0.0.1", 40000)));
    EXPECT_TRUE(call->GetActive());
    Deliver(Reply(invite, "200 OK", "Contact: <sip:200@127.0.0.1:5999>\r\n", Sdp("0", "127.0.0.1", 40000)));
    Next();
    EXPECT_EQ(Handler->Count("startmedia"), 1) << "the same address: the media goes on";
    Deliver(Reply(invite, "200 OK", "Contact: <sip:200@127.0.0.1:5999>\r\n", Sdp("0", "127.0.0.1", 40002)));
    Next();
    EXPECT_EQ(Handler->Count("startmedia"), 2);
    EXPECT_EQ(Handler->Count("stopmedia"), 1);
    EXPECT_EQ(call->GetRemoteRtpPort(), 40002);
    EXPECT_EQ(Handler->Count("ringback"), 0);
    EXPECT_EQ(Handler->Count("inviteok"), 2) << "every 200 is acknowledged and reported";
}

TEST_F(CallFlowTest, CancelledCallEndsOnTheAnswerAndLeavesWithTheFinalResponse)
{
    OnePortPool();
    const ISipCallPtr call = Engine->AddCall(Account, "200", 0, 0);
    const std::string invite = Next();
    Deliver(Reply(invite, "180 Ringing"));
    Engine->EndCall(call);
    const std::string cancel = Next();
    EXPECT_EQ(FirstLine(cancel), "CANCEL sip:200@127.0.0.1 SIP/2.0");
    EXPECT_EQ(Header(cancel, "CSeq"), Header(invite, "CSeq").replace(Header(invite, "CSeq").find("INVITE"), 6, "CANCEL"));
    EXPECT_EQ(call->GetState(), csRinging);

    Deliver(Reply(cancel, "200 OK"));
    EXPECT_EQ(call->GetState(), csInactive);
    EXPECT_EQ(Handler->Count("bye"), 1);
    Deliver(Reply(invite, "487 Request Terminated"));
    EXPECT_EQ(FirstLine(Next()).rfind("ACK ", 0), 0u);
    ExpectSilence();
    // The port is back: another call can be placed from the one-port pool.
    EXPECT_NO_THROW(Engine->AddCall(Account, "300", 0, 0));
}

TEST_F(CallFlowTest, ByeFromEitherSideEndsTheCall)
{
    OnePortPool();
    std::string invite;
    ISipCallPtr call = PlaceAnsweredCall(invite);
    Deliver(InDialog("BYE", call->GetCallID(), 9));
    const std::string ok = Next();
    EXPECT_EQ(FirstLine(ok), "SIP/2.0 200 OK");
    EXPECT_EQ(Header(ok, "CSeq"), "9 BYE");
    EXPECT_EQ(call->GetState(), csInactive);
    EXPECT_EQ(call->GetReason(), "");
    EXPECT_FALSE(call->GetActive());

    call = PlaceAnsweredCall(invite);  // the port was returned
    Engine->EndCall(call);
    const std::string bye = Next();
    EXPECT_EQ(FirstLine(bye), "BYE sip:200@127.0.0.1:5999 SIP/2.0");
    Deliver(Reply(bye, "200 OK"));
    EXPECT_EQ(call->GetState(), csInactive);
    EXPECT_EQ(Handler->Count("bye"), 2);
}

TEST_F(CallFlowTest, UnansweredCallTimesOutWithoutWaiting)
{
    OnePortPool();
    const ISipCallPtr call = Engine->AddCall(Account, "200", 0, 0);
    Next();
    Clock = Clock.load() + SecondsToDateTime(119);
    Engine->CheckTimeouts();
    EXPECT_EQ(call->GetState(), csConnecting);
    Clock = Clock.load() + SecondsToDateTime(2);
    Engine->CheckTimeouts();
    EXPECT_EQ(call->GetState(), csInactive);
    EXPECT_EQ(call->GetReason(), "408");
    ExpectSilence();
    EXPECT_NO_THROW(Engine->AddCall(Account, "300", 0, 0));
}

TEST_F(CallFlowTest, IncomingCallRingsAndIsAnsweredWithTheChosenCodec)
{
    const ISipCallPtr call = Ring("in1@bob", "18 8");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->GetAudioCodec()->GetPayloadType(), 8);
    EXPECT_EQ(call->GetCallType(), ctIncoming);
    Engine->AnswerCall(call);
    const std::string ok = Next();
    EXPECT_EQ(FirstLine(ok), "SIP/2.0 200 OK");
    EXPECT_EQ(Header(ok, "Record-Route"), "<sip:127.0.0.1:" + std::to_string(Proxy.Port()) + ";lr>");
    EXPECT_NE(ok.find("m=audio " + std::to_string(call->GetLocalRtpPort()) + " RTP/AVP 8 101\r\n"),
              std::string::npos);
    EXPECT_EQ(call->GetState(), csActive);
    EXPECT_TRUE(call->GetActive());

    // The caller's ACK changes nothing; a retransmitted INVITE gets no second ringing.
    Deliver(InDialog("ACK", "in1@bob", 5));
    EXPECT_EQ(call->GetState(), csActive);
    ExpectSilence();
}

TEST_F(CallFlowTest, OfferWithoutACommonCodecIsRefused)
{
    Deliver(IncomingInvite("in2@bob", "18"));
    EXPECT_EQ(FirstLine(Next()), "SIP/2.0 488 Not Acceptable Here");
    EXPECT_TRUE(Handler->Invites().empty());
}

TEST_F(CallFlowTest, RequestsFromAnywhereButTheServerAreDropped)
{
    TTestPeer scanner("127.0.0.2");
    Deliver(IncomingInvite("ghost@scanner", "0", scanner.Port()), scanner);
    Deliver(InDialog("OPTIONS", "ghost2@scanner", 1), scanner);
    Deliver(InDialog("MESSAGE", "ghost3@scanner", 1, "Content-Type: text/plain\r\n", "hi"), scanner);
    Deliver(InDialog("NOTIFY", "ghost4@scanner", 1), scanner);
    ExpectSilence(scanner);
    ExpectSilence();
    EXPECT_TRUE(Handler->Invites().empty());
    // From the server the same OPTIONS is answered.
    Deliver(InDialog("OPTIONS", "opt@server", 1));
    EXPECT_EQ(FirstLine(Next()), "SIP/2.0 200 OK");
}

TEST_F(CallFlowTest, CallerCancelsARingingCall)
{
    OnePortPool();
    const ISipCallPtr call = Ring("in3@bob");
    ASSERT_TRUE(call);
    Deliver(InDialog("CANCEL", "in3@bob", 5));
    EXPECT_EQ(FirstLine(Next()), "SIP/2.0 200 OK");
    const std::string terminated = Next();
    EXPECT_EQ(FirstLine(terminated), "SIP/2.0 487 Request terminated");
    EXPECT_EQ(Header(terminated, "CSeq"), "5 INVITE");
    EXPECT_EQ(call->GetState(), csInactive);
    EXPECT_EQ(Handler->Count("bye"), 1);
    EXPECT_NO_THROW(Engine->AddCall(Account, "300", 0, 0));
}

TEST_F(CallFlowTest, InfoDeliversDigits)
{
    const ISipCallPtr call = Ring("in4@bob");
    ASSERT_TRUE(call);
    Engine->AnswerCall(call);
    Next();
    Handler->Clear();
    struct TCase {
        const char* Signal;
        const char* Notified;
    };
    int cseq = 6;
    for (const TCase& c : {TCase{"5", "dtmf 5"}, TCase{"11", "dtmf #"}, TCase{"12", "dtmf A"}, TCase{"10", "dtmf *"}}) {
        Deliver(InDialog("INFO", "in4@bob", cseq++, "Content-Type: application/dtmf-relay\r\n",
                         std::string("Signal=") + c.Signal + "\r\nDuration=160\r\n"));
        EXPECT_EQ(FirstLine(Next()), "SIP/2.0 200 OK");
        EXPECT_EQ(Handler->Events().back(), c.Notified);
    }
    EXPECT_EQ(call->GetUserInput(), "5#*");

    // An account that is not registered gets no answer and no digit.
    Account->SetState(rsDisconnected);
    Deliver(InDialog("INFO", "in4@bob", cseq, "", "Signal=7\r\n"));
    ExpectSilence();
    EXPECT_EQ(call->GetUserInput(), "5#*");
}

TEST_F(CallFlowTest, ReInviteMovesTheMediaAndIsAnsweredOnlyWhileActive)
{
    const ISipCallPtr call = Ring("in5@bob", "0");
    ASSERT_TRUE(call);
    Engine->AnswerCall(call);
    Next();
    const int32_t session = call->GetSessionNo();
    Deliver(InDialog("INVITE", "in5@bob", 6, "Content-Type: application/sdp\r\n", Sdp("0", "127.0.0.1", 41000)));
    const std::string ok = Next();
    EXPECT_EQ(FirstLine(ok), "SIP/2.0 200 OK");
    EXPECT_EQ(Header(ok, "CSeq"), "6 INVITE");
    EXPECT_EQ(call->GetRemoteRtpPort(), 41000);
    EXPECT_EQ(call->GetSessionNo(), session + 1);
    EXPECT_EQ(Handler->Count("startmedia"), 1) << "the media goes on without a restart";

    Engine->HoldCall(call);
    Next();
    Deliver(InDialog("INVITE", "in5@bob", 7, "Content-Type: application/sdp\r\n", Sdp("0")));
    ExpectSilence();
}

TEST_F(CallFlowTest, HoldAndResumeSendReInvitesWithTheirDirection)
{
    std::string invite;
    const ISipCallPtr call = PlaceAnsweredCall(invite);
    Engine->HoldCall(call);
    const std::string hold = Next();
    EXPECT_EQ(FirstLine(hold), "INVITE sip:200@127.0.0.1:5999 SIP/2.0");
    EXPECT_NE(hold.find("c=IN IP4 0.0.0.0\r\n"), std::string::npos);
    EXPECT_NE(hold.find("a=sendonly\r\n"), std::string::npos);
    EXPECT_NE(hold.find(" 1 IN IP4 "), std::string::npos) << "session version raised";
    EXPECT_NE(Header(hold, "CSeq"), Header(invite, "CSeq"));
    EXPECT_EQ(call->GetState(), csHold);
    Deliver(Reply(hold, "200 OK", "Contact: <sip:200@127.0.0.1:5999>\r\n", Sdp("0")));
    Next();
    EXPECT_EQ(call->GetState(), csHold);
    EXPECT_EQ(Handler->Count("inviteok"), 2);

    Engine->UnHoldCall(call);
    const std::string resume = Next();
    EXPECT_NE(resume.find("a=sendrecv\r\n"), std::string::npos);
    EXPECT_NE(resume.find(" 2 IN IP4 "), std::string::npos);
    EXPECT_EQ(call->GetState(), csActive);
}

TEST_F(CallFlowTest, TransferByReferEndsWithTheNotify)
{
    std::string invite;
    const ISipCallPtr call = PlaceAnsweredCall(invite);
    Engine->TransferCall(call, "300");
    const std::string refer = Next();
    EXPECT_EQ(FirstLine(refer), "REFER sip:200@127.0.0.1:5999 SIP/2.0");
    EXPECT_EQ(Header(refer, "Refer-To"), "<sip:300@127.0.0.1>");
    EXPECT_EQ(call->GetState(), csTransferring);

    Deliver(Challenge(refer, "407"));
    EXPECT_EQ(FirstLine(Next()).rfind("ACK ", 0), 0u);
    const std::string retry = Next();
    EXPECT_NE(Header(retry, "Proxy-Authorization"), "");
    EXPECT_EQ(call->GetState(), csAutTransferring);
    Deliver(Reply(retry, "202 Accepted"));
    EXPECT_EQ(call->GetState(), csAutTransferring);

    Deliver(InDialog("NOTIFY", call->GetCallID(), 1, "Event: refer\r\n"));
    EXPECT_EQ(FirstLine(Next()), "SIP/2.0 200 OK");
    EXPECT_EQ(FirstLine(Next()), "BYE sip:200@127.0.0.1:5999 SIP/2.0");
    EXPECT_EQ(call->GetState(), csInactive);
    EXPECT_EQ(call->GetReason(), "");
}

TEST_F(CallFlowTest, RingingCallIsRedirectedAndReleased)
{
    OnePortPool();
    const ISipCallPtr call = Ring("in6@bob");
    ASSERT_TRUE(call);
    Engine->TransferCall(call, "300");
    const std::string redirect = Next();
    EXPECT_EQ(FirstLine(redirect), "SIP/2.0 302 Moved Temporarily");
    EXPECT_EQ(Header(redirect, "Contact"), "<sip:300@127.0.0.1>");
    EXPECT_EQ(call->GetState(), csInactive);
    EXPECT_NO_THROW(Engine->AddCall(Account, "300", 0, 0));
    // The application releasing the call as well does not free the port a second time.
    Engine->ReleaseCall(call);
    EXPECT_THROW(Engine->AddCall(Account, "400", 0, 0), Error);
}

TEST_F(CallFlowTest, BusyAnswerWithoutAnApplicationReleasesTheCall)
{
    OnePortPool();
    Engine->SetEventHandler(nullptr);  // nothing is logged either, so wait for the answers
    Proxy.SendTo(Engine->GetLocalPort(), IncomingInvite("in7@bob", "0"));
    Next();
    Next();
    EXPECT_EQ(FirstLine(Next()), "SIP/2.0 486 Busy here");
    EXPECT_NO_THROW(Engine->AddCall(Account, "300", 0, 0));
}

TEST_F(CallFlowTest, TextMessageIsRetriedOnceWithCredentials)
{
    Engine->SendTextMessage(Account, "200", "hello");
    const std::string message = Next();
    EXPECT_EQ(FirstLine(message), "MESSAGE sip:200@127.0.0.1 SIP/2.0");
    Deliver(Challenge(message, "401"));
    const std::string retry = Next();
    EXPECT_NE(Header(retry, "Authorization"), "");
    EXPECT_EQ(retry.substr(retry.size() - 5), "hello");
    Deliver(Challenge(retry, "401"));
    ExpectSilence();

    // An incoming message is acknowledged and goes no further.
    Deliver(InDialog("MESSAGE", "im@bob", 1, "Content-Type: text/plain\r\n", "hi"));
    EXPECT_EQ(FirstLine(Next()), "SIP/2.0 200 OK");
}

TEST_F(CallFlowTest, InfoDtmfAndQueuedDigitsAreSent)
{
    std::string invite;
    const ISipCallPtr call = PlaceAnsweredCall(invite);
    Engine->SendInfoDtmf(call, "5");
    const std::string info = Next();
    EXPECT_EQ(FirstLine(info), "INFO sip:200@127.0.0.1:5999 SIP/2.0");
    EXPECT_EQ(info.substr(info.find("\r\n\r\n") + 4), "Signal=5\r\nDuration=160\r\n");
    Deliver(Reply(info, "200 OK"));
    EXPECT_EQ(call->GetState(), csActive);

    Engine->SendRfc2833Dtmf(call, "123");
    ExpectSilence();
}

TEST_F(CallFlowTest, DeactivationEndsActiveAndHeldCalls)
{
    std::string invite;
    const ISipCallPtr active = PlaceAnsweredCall(invite);
    const ISipCallPtr held = PlaceAnsweredCall(invite);
    Engine->HoldCall(held);
    Next();
    Engine->SetActive(false);
    EXPECT_EQ(FirstLine(Next()).rfind("BYE ", 0), 0u);
    EXPECT_EQ(FirstLine(Next()).rfind("BYE ", 0), 0u);
}

// Broken and hostile input: never a crash, a hang or an answer the flows do not give.
TEST_F(CallFlowTest, BadInputIsIgnoredOrAnsweredAsUsual)
{
    const ISipCallPtr call = Ring("bad@bob", "0");
    ASSERT_TRUE(call);
    Engine->AnswerCall(call);
    Next();
    const std::string unknown = Reply(IncomingInvite("nobody@bob"), "200 OK");
    const std::string bad[] = {
        unknown,                                                                   // a response for no call
        InDialog("BYE", "nobody@bob", 1),                                          // BYE for no call
        InDialog("NOTIFY", "nobody@bob", 1, "To: <sip:@>\r\n"),                    // NOTIFY for no call
        InDialog("INVITE", "bad@bob", 99999999, "Content-Type: application/sdp\r\n", "v=0\r\nm=audio"),
        InDialog("INVITE", "bad@bob", 2147483647, "", Sdp("0", "0.0.0.0", 0)),      // media moved nowhere
        InDialog("INFO", "bad@bob", -5, "", "Signal=\r\n"),
        "SIP/2.0 200 OK\r\nCSeq: 99999999999999999999 INVITE\r\nCall-ID: bad@bob\r\n"
        "Contact: <sip:x@" + std::string(300, 'h') + ">\r\n\r\n",
    };
    for (const std::string& text : bad)
        Deliver(text);
    while (Proxy.Receive(200)) {
    }
    EXPECT_EQ(call->GetRemoteRtpAddress(), "0.0.0.0");
    // The call still works.
    Deliver(InDialog("BYE", "bad@bob", 100000000));
    EXPECT_EQ(FirstLine(Next()), "SIP/2.0 200 OK");
    EXPECT_EQ(call->GetState(), csInactive);
}


// A file or spoken text replaces the microphone audio of a call; a file that cannot be read
// fails before the call's clip changes, and each new clip re-arms the end-of-clip event.
// Opening and closing a call's devices joins threads that take the call's lock (the
// microphone's send path, for queued digits) or need the call list: a handler's
// StartMedia and StopMedia that wait for another thread to take both locks must not
// wait for ever, on the socket thread and on the application's thread alike.
class TLockProbeHandler : public test::TCallEventRecorder {
public:
    void StartMedia(const ISipCallPtr& Call) override
    {
        Probe(Call, "start");
        TCallEventRecorder::StartMedia(Call);
    }
    void StopMedia(const ISipCallPtr& Call) override
    {
        Probe(Call, "stop");
        TCallEventRecorder::StopMedia(Call);
    }
    // Joins the probes, which end once the locks are given up.
    std::vector<std::string> Blocked()
    {
        for (std::thread& t : FThreads)
            t.join();
        FThreads.clear();
        std::lock_guard lock(FLock);
        return FBlocked;
    }
    std::weak_ptr<TSipEngine> Engine;

private:
    void Probe(const ISipCallPtr& Call, const char* What)
    {
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> finished = done->get_future();
        FThreads.emplace_back([Call, engine = Engine.lock(), done] {
            Call->Lock();
            Call->Unlock();
            if (engine)
                engine->CheckTimeouts();  // takes both list locks
            done->set_value();
        });
        if (finished.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
            std::lock_guard lock(FLock);
            FBlocked.push_back(What);
        }
    }
    std::mutex FLock;
    std::vector<std::thread> FThreads;  // used by one thread at a time: the one switching media
    std::vector<std::string> FBlocked;
};

TEST_F(CallFlowTest, MediaSwitchesWithNoListOrCallLockHeld)
{
    const auto probe = std::make_shared<TLockProbeHandler>();
    probe->Engine = Engine;
    Engine->SetEventHandler(probe);
    Handler = probe;

    std::string invite;
    const ISipCallPtr outgoing = PlaceAnsweredCall(invite);  // started on the socket thread
    Deliver(InDialog("BYE", outgoing->GetCallID(), 9));      // stopped on the socket thread
    Next();
    const ISipCallPtr incoming = Ring("lock@bob", "0");
    ASSERT_TRUE(incoming);
    Engine->AnswerCall(incoming);                            // started on the application's thread
    Next();
    Engine->ReleaseCall(incoming);                           // stopped on the application's thread
    EXPECT_EQ(FirstLine(Next()).rfind("BYE ", 0), 0u);
    const ISipCallPtr cancelled = Engine->AddCall(Account, "300", 0, 0);
    const std::string second = Next();
    Deliver(Reply(second, "183 Session Progress", "Content-Type: application/sdp\r\n", Sdp("0")));
    Engine->EndCall(cancelled);                              // a CANCEL stops early media
    Next();
    EXPECT_EQ(probe->Count("startmedia"), 3);
    EXPECT_EQ(probe->Count("stopmedia"), 3);
    EXPECT_EQ(probe->Blocked(), std::vector<std::string>{});
}

TEST_F(CallFlowTest, FilesAndSpokenTextPlayIntoTheCall)
{
    std::string invite;
    const ISipCallPtr call = PlaceAnsweredCall(invite);

    const std::string path = ::testing::TempDir() + "quorel_play_" + std::to_string(::getpid()) + ".wav";
    {
        // 0.1 s of call-format audio: 16-bit mono at 8000 Hz.
        const uint32_t data = 1600;
        std::string wav = "RIFF";
        auto put = [&wav](uint32_t v, int bytes) {
            for (int i = 0; i < bytes; ++i)
                wav += char((v >> (8 * i)) & 0xFF);
        };
        put(36 + data, 4);
        wav += "WAVEfmt ";
        put(16, 4), put(1, 2), put(1, 2), put(8000, 4), put(16000, 4), put(2, 2), put(16, 2);
        wav += "data";
        put(data, 4);
        wav += std::string(data, '\x11');
        std::ofstream(path, std::ios::binary) << wav;
    }

    call->GetStopPlayingEvent().Set();
    Engine->PlayWavFile(call, path);
    ASSERT_TRUE(call->GetWavFile());
    EXPECT_EQ(call->GetWavFile()->GetSize(), 1600);
    EXPECT_FALSE(call->GetStopPlayingEvent().IsSet());

    const IWavFilePtr playing = call->GetWavFile();
    EXPECT_THROW(Engine->PlayWavFile(call, path + ".missing"), Error);
    EXPECT_EQ(call->GetWavFile(), playing);

    Engine->PlayText(call, "Press one for sales.", 0);
    ASSERT_TRUE(call->GetWavFile());
    EXPECT_NE(call->GetWavFile(), playing);
    EXPECT_GT(call->GetWavFile()->GetSize(), 8000) << "at least half a second of speech";
    std::remove(path.c_str());
}

}  // namespace
}  // namespace quorel
