// The engine's call flows over real loopback UDP: a peer socket plays the proxy that every
// request goes to and that every call comes from, answers what the engine sends, and the
// tests check states, notifications, the port pool and the wire.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "base/error.h"
#include "media/codecs.h"
#include "sip/datetime.h"
#include "sip/md5.h"
#include "sip/sip.h"
#include "sip/sipmessage.h"
#include "support/audio.h"
#include "support/sippeer.h"
#include "support/wait.h"

namespace quorel {
namespace {

using test::Challenge;
using test::FirstLine;
using test::Header;
using test::Reply;
using test::Sdp;
using test::TRecordingHandler;
using test::TSipPeer;

class CallFlowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Engine = test::StartEngine(Handler, Clock);
        Account = Engine->AddAccount("", "127.0.0.1:" + std::to_string(Proxy.Port()), "100", "secret", "");
        Account->SetState(rsConnected);
        Proxy.Talk(Engine->GetLocalPort(), Handler);
    }

    // Nothing is left to un-register: the engine stops without waiting two seconds for an
    // answer the proxy never gives.
    void TearDown() override { Account->SetState(rsDisconnected); }

    // A call placed to 200, answered with 200 OK (and acknowledged); Extra goes into the 200.
    ISipCallPtr PlaceAnsweredCall(std::string& Invite, const std::string& Extra = "")
    {
        const ISipCallPtr call = Engine->AddCall(Account, "200", 0, 0);
        Invite = Proxy.Expect().Text();
        Proxy.Deliver(Reply(Invite, "200 OK",
                            Extra + "Contact: <sip:200@127.0.0.1:5999>\r\nContent-Type: application/sdp\r\n",
                            Sdp("0")));
        EXPECT_EQ(FirstLine(Proxy.Expect().Text()), "ACK sip:200@127.0.0.1:5999 SIP/2.0");
        return call;
    }

    // An INVITE from bob for user 100, coming through the proxy (or the peer at PeerAddress).
    std::string IncomingInvite(const std::string& CallID, const std::string& Payloads = "18 8", int PeerPort = 0,
                               const std::string& PeerAddress = "127.0.0.1")
    {
        return test::IncomingInvite(Engine->GetLocalPort(), PeerPort ? PeerPort : Proxy.Port(), CallID, Payloads,
                                    PeerAddress);
    }

    // A request of bob's within the call CallID.
    std::string InDialog(const std::string& Method, const std::string& CallID, int CSeq, const std::string& Extra = "",
                         const std::string& Body = "")
    {
        return test::InDialogRequest(Engine->GetLocalPort(), Proxy.Port(), Method, CallID, CSeq, Extra, Body);
    }

    // Rings an incoming call and returns it.
    ISipCallPtr Ring(const std::string& CallID, const std::string& Payloads = "18 8")
    {
        Proxy.Deliver(IncomingInvite(CallID, Payloads));
        EXPECT_EQ(FirstLine(Proxy.Expect().Text()), "SIP/2.0 100 Trying");
        EXPECT_EQ(FirstLine(Proxy.Expect().Text()), "SIP/2.0 180 Ringing");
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
        const int32_t port = test::FreeEvenPortPair();
        Engine->SetRtpPortMin(port);
        Engine->SetRtpPortMax(port);
    }

    // First, so that it outlives the engine, which reads it on its socket thread.
    std::atomic<TDateTime> Clock{46000.5};
    TSipPeer Proxy;
    std::shared_ptr<TRecordingHandler> Handler = std::make_shared<TRecordingHandler>();
    std::shared_ptr<TSipEngine> Engine;
    ISipAccountPtr Account;
};

TEST_F(CallFlowTest, OutgoingCallIsChallengedOnceAnsweredAndAcknowledged)
{
    const ISipCallPtr call = Engine->AddCall(Account, "200", 0, 0);
    const std::string invite = Proxy.Expect().Text();
    EXPECT_EQ(FirstLine(invite), "INVITE sip:200@127.0.0.1 SIP/2.0");
    EXPECT_EQ(Header(invite, "To"), "<sip:200@127.0.0.1>");
    EXPECT_EQ(call->GetState(), csConnecting);

    Proxy.Deliver(Challenge(invite, "407"));
    EXPECT_EQ(FirstLine(Proxy.Expect().Text()), "ACK sip:200@127.0.0.1 SIP/2.0");
    const std::string retry = Proxy.Expect().Text();
    EXPECT_EQ(FirstLine(retry), "INVITE sip:200@127.0.0.1 SIP/2.0");
    EXPECT_NE(Header(retry, "Proxy-Authorization"), "");
    EXPECT_NE(Header(retry, "CSeq"), Header(invite, "CSeq"));
    EXPECT_NE(Header(retry, "Via"), Header(invite, "Via")) << "a new branch";
    EXPECT_EQ(call->GetState(), csAutConnecting);

    Proxy.Deliver(Reply(retry, "180 Ringing"));
    EXPECT_EQ(call->GetState(), csRinging);
    Proxy.Deliver(Reply(retry, "200 OK", "Record-Route: <sip:127.0.0.1:1;lr>\r\nContact: <sip:200@127.0.0.1:5999>\r\n",
                        Sdp("8 0")));
    const std::string ack = Proxy.Expect().Text();
    EXPECT_EQ(FirstLine(ack), "ACK sip:200@127.0.0.1:5999 SIP/2.0");
    EXPECT_EQ(Header(ack, "Route"), "<sip:127.0.0.1:1;lr>");
    EXPECT_EQ(call->GetState(), csActive);
    EXPECT_EQ(call->GetAudioCodec()->GetPayloadType(), 0) << "our preference decides";
    EXPECT_TRUE(call->GetActive());
    EXPECT_TRUE(call->GetConnectEvent().IsSet());
    EXPECT_EQ(Handler->Events(), (std::vector<std::string>{"ringback", "startmedia", "inviteok"}));
    Proxy.ExpectNothing();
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
        std::string request = Proxy.Expect().Text();
        int acks = 0;
        for (const std::string& code : c.Answers) {
            const bool challenge = code == "401" || code == "407";
            Proxy.Deliver(challenge ? Challenge(request, code) : Reply(request, code + " Whatever"));
            if (code[0] == '1')
                continue;
            EXPECT_EQ(FirstLine(Proxy.Expect().Text()).rfind("ACK ", 0), 0u) << code;
            ++acks;
            if (challenge && call->GetState() == csAutConnecting)
                request = Proxy.Expect().Text();
        }
        EXPECT_EQ(acks, c.Acks);
        EXPECT_EQ(call->GetState(), csInactive) << c.Reason;
        EXPECT_EQ(call->GetReason(), c.Reason);
        EXPECT_EQ(Handler->Count("bye"), 1) << c.Reason;
        Proxy.ExpectNothing();
    }
}

// Another program holding an RTP port of the pool (the lowest, which a pool of two pairs
// always draws first): both a call we take and one we place get the other pair, and their
// media starts.
TEST_F(CallFlowTest, RtpPortsHeldByAnotherProgramArePassedOver)
{
    const int32_t first = test::FreeEvenPortPairs(2);
    const std::string second = std::to_string(first + 2);
    const TSipPeer other("127.0.0.1", first);
    Engine->SetRtpPortMin(first);
    Engine->SetRtpPortMax(first + 2);

    const ISipCallPtr in = Ring("taken@bob");
    ASSERT_TRUE(in);
    EXPECT_EQ(in->GetLocalRtpPort(), first + 2);
    Engine->AnswerCall(in);
    const std::string ok = Proxy.Expect().Text();
    EXPECT_EQ(FirstLine(ok), "SIP/2.0 200 OK");
    EXPECT_NE(ok.find("m=audio " + second + " "), std::string::npos);
    EXPECT_TRUE(in->GetActive());
    Engine->EndCall(in);
    Proxy.Deliver(Reply(Proxy.Expect("BYE ").Text(), "200 OK"));
    Engine->ReleaseCall(in);

    const ISipCallPtr out = Engine->AddCall(Account, "200", 0, 0);
    const std::string invite = Proxy.Expect("INVITE ").Text();
    EXPECT_NE(invite.find("m=audio " + second + " "), std::string::npos);
    Proxy.Deliver(Reply(invite, "200 OK", "Contact: <sip:200@127.0.0.1:5999>\r\n", Sdp("0", "127.0.0.1", 40000)));
    Proxy.Expect("ACK ");
    EXPECT_EQ(out->GetState(), csActive);
    EXPECT_TRUE(out->GetActive());
}

// The port of an offer is the call's from the offer on, though its media socket opens only
// with the answer: another socket (another engine's media) that took the port in between
// would leave the answer unreported and the call without media. A call we place and one we
// take hold it through the answer; a call released before its media ever started lets it go.
TEST_F(CallFlowTest, OfferedRtpPortIsHeldUntilTheMediaTakesIt)
{
    const int32_t port = test::FreeEvenPortPair();
    Engine->SetRtpPortMin(port);
    Engine->SetRtpPortMax(port);
    const std::string offered = "m=audio " + std::to_string(port) + " ";
    // Binds the port as another engine's media would, if it can.
    const auto bindElsewhere = [&] {
        try {
            return std::make_unique<TUdpSocket>(port, nullptr);
        } catch (const Error&) {
            return std::unique_ptr<TUdpSocket>();
        }
    };

    const ISipCallPtr out = Engine->AddCall(Account, "200", 0, 0);
    const std::string invite = Proxy.Expect("INVITE ").Text();
    EXPECT_NE(invite.find(offered), std::string::npos);
    std::unique_ptr<TUdpSocket> other = bindElsewhere();
    EXPECT_FALSE(other) << "the port offered was taken before the answer";
    Proxy.Deliver(Reply(invite, "200 OK", "Contact: <sip:200@127.0.0.1:5999>\r\n", Sdp("0", "127.0.0.1", 40000)));
    Proxy.Expect("ACK ");
    EXPECT_EQ(out->GetState(), csActive);
    EXPECT_TRUE(out->GetActive());
    EXPECT_EQ(Handler->Count("inviteok"), 1);
    other.reset();
    Engine->EndCall(out);
    Proxy.Deliver(Reply(Proxy.Expect("BYE ").Text(), "200 OK"));
    Engine->ReleaseCall(out);
    EXPECT_FALSE(UdpPortTaken(port));

    const ISipCallPtr in = Ring("held@bob");
    ASSERT_TRUE(in);
    EXPECT_EQ(in->GetLocalRtpPort(), port);
    other = bindElsewhere();
    EXPECT_FALSE(other) << "the port of a ringing call was taken before it was answered";
    Engine->AnswerCall(in);
    const std::string ok = Proxy.Expect().Text();
    EXPECT_EQ(FirstLine(ok), "SIP/2.0 200 OK");
    EXPECT_NE(ok.find(offered), std::string::npos);
    EXPECT_TRUE(in->GetActive());
    other.reset();
    Engine->EndCall(in);
    Proxy.Deliver(Reply(Proxy.Expect("BYE ").Text(), "200 OK"));
    Engine->ReleaseCall(in);

    const ISipCallPtr unanswered = Ring("unanswered@bob");
    ASSERT_TRUE(unanswered);
    EXPECT_TRUE(UdpPortTaken(port));
    Engine->ReleaseCall(unanswered);
    EXPECT_FALSE(UdpPortTaken(port));
}

TEST_F(CallFlowTest, EarlyMediaStartsOnceAndFollowsAMovedAnswer)
{
    const ISipCallPtr call = Engine->AddCall(Account, "200", 0, 0);
    const std::string invite = Proxy.Expect().Text();
    Proxy.Deliver(
        Reply(invite, "183 Session Progress", "Content-Type: application/sdp\r\n", Sdp("0", "127.0.0.1", 40000)));
    EXPECT_TRUE(call->GetActive());
    Proxy.Deliver(Reply(invite, "200 OK", "Contact: <sip:200@127.0.0.1:5999>\r\n", Sdp("0", "127.0.0.1", 40000)));
    Proxy.Expect();
    EXPECT_EQ(Handler->Count("startmedia"), 1) << "the same address: the media goes on";
    // The answer to a re-INVITE moves the media.
    Engine->HoldCall(call);
    const std::string hold = Proxy.Expect("INVITE ").Text();
    Proxy.Deliver(Reply(hold, "200 OK", "Contact: <sip:200@127.0.0.1:5999>\r\n", Sdp("0", "127.0.0.1", 40002)));
    Proxy.Expect("ACK ");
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
    const std::string invite = Proxy.Expect().Text();
    Proxy.Deliver(Reply(invite, "180 Ringing"));
    Engine->EndCall(call);
    const std::string cancel = Proxy.Expect().Text();
    EXPECT_EQ(FirstLine(cancel), "CANCEL sip:200@127.0.0.1 SIP/2.0");
    EXPECT_EQ(Header(cancel, "CSeq"),
              Header(invite, "CSeq").replace(Header(invite, "CSeq").find("INVITE"), 6, "CANCEL"));
    EXPECT_EQ(call->GetState(), csRinging);

    Proxy.Deliver(Reply(cancel, "200 OK"));
    EXPECT_EQ(call->GetState(), csInactive);
    EXPECT_EQ(Handler->Count("bye"), 1);
    Proxy.Deliver(Reply(invite, "487 Request Terminated"));
    EXPECT_EQ(FirstLine(Proxy.Expect().Text()).rfind("ACK ", 0), 0u);
    Proxy.ExpectNothing();
    // The port is back: another call can be placed from the one-port pool.
    EXPECT_NO_THROW(Engine->AddCall(Account, "300", 0, 0));
}

// Our CANCEL is answered but the 487 is lost: the cancelled call leaves the list and gives
// its port back after the setup time, like an unanswered one.
TEST_F(CallFlowTest, CancelledCallWhoseFinalAnswerIsLostIsSweptAway)
{
    OnePortPool();
    const ISipCallPtr call = Engine->AddCall(Account, "200", 0, 0);
    Proxy.Deliver(Reply(Proxy.Expect().Text(), "180 Ringing"));
    Engine->EndCall(call);
    Proxy.Deliver(Reply(Proxy.Expect().Text(), "200 OK"));
    EXPECT_EQ(call->GetState(), csInactive);
    EXPECT_THROW(Engine->AddCall(Account, "300", 0, 0), Error) << "still listed with its port";
    Clock = Clock.load() + SecondsToDateTime(121);
    Engine->CheckTimeouts();
    Proxy.ExpectNothing();
    EXPECT_NO_THROW(Engine->AddCall(Account, "300", 0, 0));
    EXPECT_EQ(Handler->Count("bye"), 1);
}

// The callee answers while our CANCEL is on its way, before or after the CANCEL's own
// answer: its dialog is set up, so it gets the ACK and then a BYE along that dialog.
TEST_F(CallFlowTest, AnswerThatCrossesOurCancelIsAcknowledgedAndHungUp)
{
    OnePortPool();
    for (const bool cancelAnsweredFirst : {true, false}) {
        SCOPED_TRACE(cancelAnsweredFirst ? "CANCEL answered first" : "INVITE answered first");
        Handler->Clear();
        const ISipCallPtr call = Engine->AddCall(Account, "200", 0, 0);
        const std::string invite = Proxy.Expect().Text();
        Proxy.Deliver(Reply(invite, "180 Ringing"));
        Engine->EndCall(call);
        const std::string cancel = Proxy.Expect().Text();
        if (cancelAnsweredFirst)
            Proxy.Deliver(Reply(cancel, "200 OK"));
        Proxy.Deliver(Reply(invite, "200 OK",
                            "Record-Route: <sip:127.0.0.1:1;lr>\r\nContact: <sip:200@127.0.0.1:5999>\r\n", Sdp("0")));
        const std::string ack = Proxy.Expect().Text();
        EXPECT_EQ(FirstLine(ack), "ACK sip:200@127.0.0.1:5999 SIP/2.0");
        EXPECT_EQ(Header(ack, "To"), "<sip:200@127.0.0.1>;tag=PEER");
        const std::string bye = Proxy.Expect().Text();
        EXPECT_EQ(FirstLine(bye), "BYE sip:200@127.0.0.1:5999 SIP/2.0");
        EXPECT_EQ(Header(bye, "Route"), "<sip:127.0.0.1:1;lr>");
        EXPECT_EQ(Header(bye, "To"), "<sip:200@127.0.0.1>;tag=PEER");
        if (!cancelAnsweredFirst)
            Proxy.Deliver(Reply(cancel, "200 OK"));
        Proxy.Deliver(Reply(bye, "200 OK"));
        Proxy.ExpectNothing();
        EXPECT_EQ(call->GetState(), csInactive);
        EXPECT_EQ(Handler->Count("inviteok"), 0);
        EXPECT_EQ(Handler->Count("bye"), 1);
        EXPECT_NO_THROW(Engine->ReleaseCall(Engine->AddCall(Account, "300", 0, 0))) << "the port is back";
        while (Proxy.Receive(0)) {
        }
    }
}

TEST_F(CallFlowTest, ByeFromEitherSideEndsTheCall)
{
    OnePortPool();
    std::string invite;
    ISipCallPtr call = PlaceAnsweredCall(invite);
    Proxy.Deliver(InDialog("BYE", call->GetCallID(), 9));
    const std::string ok = Proxy.Expect().Text();
    EXPECT_EQ(FirstLine(ok), "SIP/2.0 200 OK");
    EXPECT_EQ(Header(ok, "CSeq"), "9 BYE");
    EXPECT_EQ(call->GetState(), csInactive);
    EXPECT_EQ(call->GetReason(), "");
    EXPECT_FALSE(call->GetActive());

    call = PlaceAnsweredCall(invite);  // the port was returned
    Engine->EndCall(call);
    const std::string bye = Proxy.Expect().Text();
    EXPECT_EQ(FirstLine(bye), "BYE sip:200@127.0.0.1:5999 SIP/2.0");
    Proxy.Deliver(Reply(bye, "200 OK"));
    EXPECT_EQ(call->GetState(), csInactive);
    EXPECT_EQ(Handler->Count("bye"), 2);
}

TEST_F(CallFlowTest, UnansweredCallTimesOutWithoutWaiting)
{
    OnePortPool();
    const ISipCallPtr call = Engine->AddCall(Account, "200", 0, 0);
    Proxy.Expect();
    Clock = Clock.load() + SecondsToDateTime(119);
    Engine->CheckTimeouts();
    EXPECT_EQ(call->GetState(), csConnecting);
    Clock = Clock.load() + SecondsToDateTime(2);
    Engine->CheckTimeouts();
    EXPECT_EQ(call->GetState(), csInactive);
    EXPECT_EQ(call->GetReason(), "408");
    Proxy.ExpectNothing();
    EXPECT_NO_THROW(Engine->AddCall(Account, "300", 0, 0));
}

// Timeouts run on elapsed time: a step of the local clock (daylight saving, a correction)
// ends no call that is setting up and no registration attempt, while the stamps the
// application reads stay local times.
TEST_F(CallFlowTest, TimeoutsMeasureElapsedTimeNotTheLocalClock)
{
    struct TClocks {
        std::atomic<TDateTime> Local{46000.5};
        std::atomic<int64_t> ElapsedMs{1000};
    };
    const auto clocks = std::make_shared<TClocks>();
    TSipEngineHooks hooks = Engine->Hooks();
    hooks.Clock = [clocks] { return clocks->Local.load(); };
    hooks.ElapsedClock = [clocks] {
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clocks->ElapsedMs.load()));
    };
    Engine->SetHooks(std::move(hooks));
    TSipPeer registrar;
    const ISipAccountPtr registering =
        Engine->AddAccount("", "127.0.0.1:" + std::to_string(registrar.Port()), "300", "pw", "");
    Engine->SendRegister(registering);
    EXPECT_EQ(registering->GetRegistrationTime(), 46000.5);
    const ISipCallPtr call = Engine->AddCall(Account, "200", 0, 0);
    Proxy.Expect().Text();
    EXPECT_EQ(call->GetCallTime(), 46000.5);
    for (const double step : {1.0 / 24, -2.0 / 24}) {  // an hour forward, two back
        clocks->Local = clocks->Local.load() + step;
        Engine->CheckTimeouts();
        EXPECT_EQ(call->GetState(), csConnecting);
        EXPECT_EQ(registering->GetState(), rsConnecting);
    }
    clocks->ElapsedMs += 121000;
    Engine->CheckTimeouts();
    EXPECT_EQ(call->GetState(), csInactive);
    EXPECT_EQ(call->GetReason(), "408");
    EXPECT_EQ(registering->GetState(), rsDisconnected);
}

TEST_F(CallFlowTest, IncomingCallRingsAndIsAnsweredWithTheChosenCodec)
{
    const ISipCallPtr call = Ring("in1@bob", "18 8");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->GetAudioCodec()->GetPayloadType(), 8);
    EXPECT_EQ(call->GetCallType(), ctIncoming);

    // The caller repeats its INVITE (same branch) before it hears the ringing: it hears
    // the ringing again, the call rings once, and no second call is listed.
    Proxy.Deliver(IncomingInvite("in1@bob", "18 8"));
    EXPECT_EQ(FirstLine(Proxy.Expect().Text()), "SIP/2.0 180 Ringing");
    EXPECT_EQ(Handler->Invites().size(), 1u);
    EXPECT_EQ(call->GetState(), csRinging);
    Proxy.ExpectNothing();

    Engine->AnswerCall(call);
    const std::string ok = Proxy.Expect().Text();
    EXPECT_EQ(FirstLine(ok), "SIP/2.0 200 OK");
    EXPECT_EQ(Header(ok, "Record-Route"), "<sip:127.0.0.1:" + std::to_string(Proxy.Port()) + ";lr>");
    EXPECT_NE(ok.find("m=audio " + std::to_string(call->GetLocalRtpPort()) + " RTP/AVP 8 101\r\n"), std::string::npos);
    EXPECT_EQ(call->GetState(), csActive);
    EXPECT_TRUE(call->GetActive());

    // The caller's ACK changes nothing.
    Proxy.Deliver(InDialog("ACK", "in1@bob", 5));
    EXPECT_EQ(call->GetState(), csActive);
    Proxy.ExpectNothing();
}

// A call whose first message cannot go out (a Via or a server that names no address a
// datagram can go to) is neither offered nor kept: it gives its port back at once, and
// the next call, incoming or placed from another account, gets it.
TEST_F(CallFlowTest, CallThatCannotBeAnsweredOrPlacedGivesItsPortBack)
{
    OnePortPool();
    // The broadcast address as where answers are to go: no datagram can go there.
    const std::string invite =
        test::WithHeader(IncomingInvite("in0@bob"), "Via", "SIP/2.0/UDP 10.0.0.1;received=255.255.255.255;branch=z9");
    Proxy.Deliver(invite);
    EXPECT_TRUE(Handler->Invites().empty());
    ASSERT_TRUE(Ring("in1@bob"));
    Engine->ReleaseCall(Handler->Invites().back());

    const ISipAccountPtr unreachable = Engine->AddAccount("", "255.255.255.255:5060", "101", "secret", "");
    EXPECT_THROW(Engine->AddCall(unreachable, "200", 0, 0), Error);
    EXPECT_NO_THROW(Engine->AddCall(Account, "200", 0, 0));
    EXPECT_EQ(FirstLine(Proxy.Expect().Text()), "INVITE sip:200@127.0.0.1 SIP/2.0");
}

// A proxy may write a host name in its Via. Its requests are answered to the address they
// came from (and the Via's port), with no name looked up: the ringing of a new call, the
// 200 to a BYE and to an OPTIONS all reach it.
TEST_F(CallFlowTest, RequestsWithAHostNameInTheirViaAreAnsweredToTheirSender)
{
    const auto named = [](std::string Text) {
        const std::string ip = "Via: SIP/2.0/UDP 127.0.0.1:";
        return Text.replace(Text.find(ip), ip.size(), "Via: SIP/2.0/UDP peer.invalid:");
    };
    Proxy.Deliver(named(IncomingInvite("named@bob", "0")));
    EXPECT_EQ(FirstLine(Proxy.Expect().Text()), "SIP/2.0 100 Trying");
    const std::string ringing = Proxy.Expect().Text();
    EXPECT_EQ(FirstLine(ringing), "SIP/2.0 180 Ringing");
    EXPECT_EQ(Header(ringing, "Via"),
              "SIP/2.0/UDP peer.invalid:" + std::to_string(Proxy.Port()) + ";branch=z9hG4bKin1");
    ASSERT_EQ(Handler->Invites().size(), 1u);
    const ISipCallPtr call = Handler->Invites().back();
    call->SetState(csRinging);
    Engine->AnswerCall(call);
    EXPECT_EQ(FirstLine(Proxy.Expect().Text()), "SIP/2.0 200 OK");
    Proxy.Deliver(named(InDialog("ACK", "named@bob", 5)));

    Proxy.Deliver(named(InDialog("OPTIONS", "named-opt@bob", 1)));
    EXPECT_EQ(Header(Proxy.Expect("SIP/2.0 200 OK").Text(), "CSeq"), "1 OPTIONS");

    Proxy.Deliver(named(InDialog("BYE", "named@bob", 6)));
    const std::string ok = Proxy.Expect().Text();
    EXPECT_EQ(FirstLine(ok), "SIP/2.0 200 OK");
    EXPECT_EQ(Header(ok, "CSeq"), "6 BYE");
    EXPECT_EQ(call->GetState(), csInactive);
    Proxy.ExpectNothing();
}

// A caller that offers Speex at a number of its own choosing (98) gets Speex, answered
// at that number with its binding; a 110 bound to another encoding is not taken for Speex.
TEST_F(CallFlowTest, SpeexOfferedAtAnotherNumberIsAnsweredAtThatNumber)
{
    ASSERT_TRUE(IsCodecRegistered(110));
    Engine->SetCodecs({110, 0});
    // The offer's media line and its attribute lines, as other phones write them.
    const ISipCallPtr call = Ring("speex98@bob",
                                  "110 98 101\r\na=rtpmap:110 opus/48000/2\r\n"
                                  "a=rtpmap:98 speex/8000\r\na=rtpmap:101 telephone-event/8000");
    ASSERT_TRUE(call) << Handler->Received();
    EXPECT_EQ(call->GetAudioCodec()->GetPayloadType(), 98);
    Engine->AnswerCall(call);
    const std::string ok = Proxy.Expect().Text();
    EXPECT_EQ(FirstLine(ok), "SIP/2.0 200 OK");
    const std::string local = Account->GetMappedLocalIP();
    EXPECT_EQ(ok.substr(ok.find("\r\n\r\n") + 4),
              "v=0\r\no=- " + std::to_string(call->GetSessionID()) + " 0 IN IP4 " + local +
                  "\r\ns=Kelmar SIP\r\nc=IN IP4 " + local + "\r\nt=0 0\r\nm=audio " +
                  std::to_string(call->GetLocalRtpPort()) +
                  " RTP/AVP 98 101\r\na=rtpmap:98 speex/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
                  "a=fmtp:101 0-16\r\na=sendrecv\r\n");
    Engine->EndCall(call);
}

TEST_F(CallFlowTest, OfferWithoutACommonCodecIsRefused)
{
    Proxy.Deliver(IncomingInvite("in2@bob", "18"));
    EXPECT_EQ(FirstLine(Proxy.Expect().Text()), "SIP/2.0 488 Not Acceptable Here");
    EXPECT_TRUE(Handler->Invites().empty());
}

TEST_F(CallFlowTest, RequestsFromAnywhereButTheServerAreDropped)
{
    TSipPeer scanner("127.0.0.2");
    scanner.Talk(Engine->GetLocalPort(), Handler);
    scanner.Deliver(IncomingInvite("ghost@scanner", "0", scanner.Port()));
    scanner.Deliver(InDialog("OPTIONS", "ghost2@scanner", 1));
    scanner.Deliver(InDialog("MESSAGE", "ghost3@scanner", 1, "Content-Type: text/plain\r\n", "hi"));
    scanner.Deliver(InDialog("NOTIFY", "ghost4@scanner", 1));
    scanner.ExpectNothing();
    Proxy.ExpectNothing();
    EXPECT_TRUE(Handler->Invites().empty());
    // From the server the same OPTIONS is answered.
    Proxy.Deliver(InDialog("OPTIONS", "opt@server", 1));
    EXPECT_EQ(FirstLine(Proxy.Expect().Text()), "SIP/2.0 200 OK");
}

// The phone adds an account each time its user goes online, and accounts may sit on other
// servers or behind an outbound proxy: a request for no call is taken from the server or
// proxy of any listed account, and answered through that account; any other sender still
// gets nothing.
TEST_F(CallFlowTest, RequestsFromTheServerOfAnyAccountOrItsProxyAreAnswered)
{
    TSipPeer second("127.0.0.2");
    TSipPeer server("127.0.0.1");  // the registrar behind the proxy of the third account
    TSipPeer proxy("127.0.0.3", server.Port());
    TSipPeer scanner("127.0.0.4");
    for (TSipPeer* peer : {&second, &server, &proxy, &scanner})
        peer->Talk(Engine->GetLocalPort(), Handler);
    Engine->AddAccount("", "127.0.0.2:" + std::to_string(second.Port()), "100", "secret", "");
    Engine->AddAccount("", "127.0.0.1:" + std::to_string(server.Port()), "100", "secret", "127.0.0.3");
    struct TCase {
        const char* Name;
        TSipPeer* From;
        TSipPeer* AnswersTo;  // the server address of the account that answers
    };
    const TCase cases[] = {
        {"second account's server", &second, &second},
        {"third account's proxy", &proxy, &proxy},
        {"first account's server", &Proxy, &Proxy},
    };
    int n = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string id = "multi" + std::to_string(++n) + "@bob";
        c.From->Deliver(IncomingInvite(id, "0", c.From->Port(),
                                       c.From == &second  ? "127.0.0.2"
                                       : c.From == &proxy ? "127.0.0.3"
                                                          : "127.0.0.1"));
        EXPECT_EQ(FirstLine(c.From->Expect().Text()), "SIP/2.0 100 Trying");
        EXPECT_EQ(FirstLine(c.From->Expect().Text()), "SIP/2.0 180 Ringing");
        const ISipCallPtr call = Handler->Invites().back();
        ASSERT_TRUE(call);
        EXPECT_EQ(call->GetCallID(), id);
        Engine->AnswerCall(call);
        EXPECT_EQ(FirstLine(c.AnswersTo->Expect().Text()), "SIP/2.0 200 OK");
        c.From->Deliver(test::InDialogRequest(Engine->GetLocalPort(), c.From->Port(), "OPTIONS", "opt-" + id, 1));
        EXPECT_EQ(FirstLine(c.AnswersTo->Expect().Text()), "SIP/2.0 200 OK");
    }
    scanner.Deliver(IncomingInvite("ghost@scanner", "0", scanner.Port(), "127.0.0.4"));
    scanner.Deliver(InDialog("OPTIONS", "ghost2@scanner", 1));
    scanner.ExpectNothing();
    second.ExpectNothing();
    proxy.ExpectNothing();
    server.ExpectNothing();
    Proxy.ExpectNothing();
}

// Two accounts whose servers share an address and differ in port: a request for no call
// is answered through the account of the port it came from, each answer going there only.
TEST_F(CallFlowTest, AccountsOnOneAddressAreToldApartByPort)
{
    TSipPeer second;
    second.Talk(Engine->GetLocalPort(), Handler);
    Engine->AddAccount("", "127.0.0.1:" + std::to_string(second.Port()), "100", "secret", "");
    int n = 0;
    for (TSipPeer* from : {&second, &Proxy}) {
        SCOPED_TRACE(from == &second ? "second account's server" : "first account's server");
        TSipPeer* const other = from == &second ? &Proxy : &second;
        const std::string id = "port" + std::to_string(++n) + "@bob";
        from->Deliver(test::IncomingInvite(Engine->GetLocalPort(), from->Port(), id, "0"));
        from->Expect("SIP/2.0 100 Trying");
        from->Expect("SIP/2.0 180 Ringing");
        ASSERT_EQ(Handler->Invites().size(), size_t(n));
        const ISipCallPtr call = Handler->Invites().back();
        call->SetState(csRinging);
        Engine->AnswerCall(call);
        from->Expect("SIP/2.0 200 OK");
        from->Deliver(test::InDialogRequest(Engine->GetLocalPort(), from->Port(), "ACK", id, 5));
        from->Deliver(test::InDialogRequest(Engine->GetLocalPort(), from->Port(), "OPTIONS", "opt-" + id, 1));
        EXPECT_EQ(Header(from->Expect("SIP/2.0 200 OK").Text(), "CSeq"), "1 OPTIONS");
        other->ExpectNothing();
    }
}

// Two accounts of user 100 on two servers at once. Both register together (the second
// server challenges, and the answers come back in the other order), each places a call
// and takes one, and everything of an account goes to its own server only: REGISTERs,
// INVITEs with that account's From and credentials, answers, ACKs and BYEs.
TEST_F(CallFlowTest, TwoAccountsOnTwoServersRegisterAndCallEachThroughItsOwnServer)
{
    TSipPeer second("127.0.0.2");
    second.Talk(Engine->GetLocalPort(), Handler);
    const ISipAccountPtr other =
        Engine->AddAccount("", "127.0.0.2:" + std::to_string(second.Port()), "100", "other-secret", "");
    Account->SetState(rsDisconnected);
    const std::string firstHost = "127.0.0.1:" + std::to_string(Proxy.Port());
    const std::string secondHost = "127.0.0.2:" + std::to_string(second.Port());

    Engine->RegisterAccount(Account);
    Engine->RegisterAccount(other);
    const test::TReceived reg1 = Proxy.Expect("REGISTER sip:127.0.0.1 SIP/2.0");
    const test::TReceived reg2 = second.Expect("REGISTER sip:127.0.0.2 SIP/2.0");
    EXPECT_EQ(Header(reg1, "From").find("<sip:100@127.0.0.1>"), 0u) << Header(reg1, "From");
    EXPECT_EQ(Header(reg2, "From").find("<sip:100@127.0.0.2>"), 0u) << Header(reg2, "From");
    reg2.Challenge("401", "auth");
    const test::TReceived retry = second.Expect("REGISTER sip:127.0.0.2 SIP/2.0");
    const std::string cred = retry.Header("Authorization");
    EXPECT_EQ(test::DigestParam(cred, "response"),
              DigestResponse("REGISTER", "", "127.0.0.2", "100", test::kTestRealm, "other-secret", "auth", "N401",
                             test::DigestParam(cred, "cnonce"), ""));
    retry.Reply("200 OK");
    reg1.Reply("200 OK");
    EXPECT_EQ(Account->GetState(), rsConnected);
    EXPECT_EQ(other->GetState(), rsConnected);
    EXPECT_EQ(Handler->Count("regok"), 2);
    Proxy.ExpectNothing();
    second.ExpectNothing();

    // A call out on each account.
    struct TLine {
        ISipAccountPtr Account;
        TSipPeer* Server;
        std::string Host;
        std::string Password;
    };
    const TLine lines[] = {{other, &second, "127.0.0.2", "other-secret"}, {Account, &Proxy, "127.0.0.1", "secret"}};
    for (const TLine& line : lines) {
        SCOPED_TRACE("outgoing through " + line.Host);
        const ISipCallPtr call = Engine->AddCall(line.Account, "200", 0, 0);
        EXPECT_EQ(call->GetAccount(), line.Account);
        const test::TReceived invite = line.Server->Expect("INVITE sip:200@" + line.Host + " SIP/2.0");
        EXPECT_EQ(Header(invite, "From").find("<sip:100@" + line.Host + ">"), 0u) << Header(invite, "From");
        invite.Challenge("407");
        line.Server->Expect("ACK ");
        const test::TReceived authorised = line.Server->Expect("INVITE ");
        EXPECT_EQ(
            test::DigestParam(authorised.Header("Proxy-Authorization"), "response"),
            DigestResponse("INVITE", "200", line.Host, "100", test::kTestRealm, line.Password, "", "N407", "", ""));
        authorised.Reply("200 OK", "Contact: <sip:200@" + line.Host + ":5999>\r\nContent-Type: application/sdp\r\n",
                         Sdp("0"));
        EXPECT_EQ(FirstLine(line.Server->Expect("ACK ")), "ACK sip:200@" + line.Host + ":5999 SIP/2.0");
        EXPECT_EQ(call->GetState(), csActive);
        Engine->EndCall(call);
        line.Server->Expect("BYE sip:200@" + line.Host + ":5999 SIP/2.0").Reply("200 OK");
        EXPECT_EQ(call->GetState(), csInactive);
    }
    Proxy.ExpectNothing();
    second.ExpectNothing();

    // A call in from each server is answered by the account of that server, there.
    int n = 0;
    for (const TLine& line : lines) {
        SCOPED_TRACE("incoming from " + line.Host);
        const std::string id = "both" + std::to_string(++n) + "@bob";
        line.Server->Deliver(test::IncomingInvite(Engine->GetLocalPort(), line.Server->Port(), id, "0", line.Host));
        line.Server->Expect("SIP/2.0 100 Trying");
        line.Server->Expect("SIP/2.0 180 Ringing");
        const ISipCallPtr call = Handler->Invites().back();
        ASSERT_TRUE(call);
        EXPECT_EQ(call->GetCallID(), id);
        EXPECT_EQ(call->GetAccount(), line.Account);
        Engine->AnswerCall(call);
        const test::TReceived ok = line.Server->Expect("SIP/2.0 200 OK");
        EXPECT_EQ(Header(ok, "Call-ID"), id);
        Engine->EndCall(call);
        const test::TReceived bye = line.Server->Expect("BYE ");
        EXPECT_EQ(Header(bye, "Call-ID"), id);
        EXPECT_EQ(Header(bye, "Route"), "<sip:" + line.Host + ":" + std::to_string(line.Server->Port()) + ";lr>");
    }
    Proxy.ExpectNothing();
    second.ExpectNothing();
}

TEST_F(CallFlowTest, CallerCancelsARingingCall)
{
    OnePortPool();
    const ISipCallPtr call = Ring("in3@bob");
    ASSERT_TRUE(call);
    Proxy.Deliver(InDialog("CANCEL", "in3@bob", 5));
    EXPECT_EQ(FirstLine(Proxy.Expect().Text()), "SIP/2.0 200 OK");
    const std::string terminated = Proxy.Expect().Text();
    EXPECT_EQ(FirstLine(terminated), "SIP/2.0 487 Request terminated");
    EXPECT_EQ(Header(terminated, "CSeq"), "5 INVITE");
    EXPECT_EQ(call->GetState(), csInactive);
    EXPECT_EQ(Handler->Count("bye"), 1);
    EXPECT_NO_THROW(Engine->AddCall(Account, "300", 0, 0));
}

// With a most number of calls set, a call that arrives while that many have not ended is
// answered busy at once: no ring, no offer to the application. Calls of both directions
// count; one that has ended (ours cancelled and waiting for its final answer, a caller's
// given up) does not. 0 is no limit.
TEST_F(CallFlowTest, CallBeyondTheMostTakenIsBusyWithoutRinging)
{
    Engine->SetMaxCalls(2);
    ASSERT_TRUE(Ring("max1@bob"));
    const ISipCallPtr out = Engine->AddCall(Account, "200", 0, 0);
    const std::string invite = Proxy.Expect().Text();
    Proxy.Deliver(Reply(invite, "180 Ringing"));
    Proxy.Deliver(IncomingInvite("max2@bob"));
    const std::string busy = Proxy.Expect().Text();
    EXPECT_EQ(FirstLine(busy), "SIP/2.0 486 Busy here");
    EXPECT_EQ(TSipMessage(busy).CallID, "max2@bob");
    EXPECT_FALSE(TSipMessage(busy).ToTag.empty());
    Proxy.ExpectNothing();
    EXPECT_EQ(Handler->Invites().size(), 1u);

    Engine->EndCall(out);
    Proxy.Deliver(Reply(Proxy.Expect("CANCEL").Text(), "200 OK"));
    ASSERT_EQ(out->GetState(), csInactive);  // listed until its 487, but over
    ASSERT_TRUE(Ring("max3@bob"));
    Proxy.Deliver(IncomingInvite("max4@bob"));
    EXPECT_EQ(FirstLine(Proxy.Expect().Text()), "SIP/2.0 486 Busy here");
    Proxy.Deliver(InDialog("CANCEL", "max3@bob", 5));
    Proxy.Expect("SIP/2.0 200");
    Proxy.Expect("SIP/2.0 487");
    ASSERT_TRUE(Ring("max5@bob"));

    Engine->SetMaxCalls(0);
    ASSERT_TRUE(Ring("max6@bob"));
    ASSERT_TRUE(Ring("max7@bob"));
    EXPECT_EQ(Handler->Invites().size(), 5u);
}

TEST_F(CallFlowTest, InfoDeliversDigits)
{
    const ISipCallPtr call = Ring("in4@bob");
    ASSERT_TRUE(call);
    Engine->AnswerCall(call);
    Proxy.Expect();
    Handler->Clear();
    struct TCase {
        const char* Signal;
        const char* Notified;
    };
    int cseq = 6;
    for (const TCase& c : {TCase{"5", "dtmf 5"}, TCase{"11", "dtmf #"}, TCase{"12", "dtmf A"}, TCase{"10", "dtmf *"}}) {
        Proxy.Deliver(InDialog("INFO", "in4@bob", cseq++, "Content-Type: application/dtmf-relay\r\n",
                               std::string("Signal=") + c.Signal + "\r\nDuration=160\r\n"));
        EXPECT_EQ(FirstLine(Proxy.Expect().Text()), "SIP/2.0 200 OK");
        EXPECT_EQ(Handler->Events().back(), c.Notified);
    }
    EXPECT_EQ(call->GetUserInput(), "5#*");

    // An account that is not registered gets no answer and no digit.
    Account->SetState(rsDisconnected);
    Proxy.Deliver(InDialog("INFO", "in4@bob", cseq, "", "Signal=7\r\n"));
    Proxy.ExpectNothing();
    EXPECT_EQ(call->GetUserInput(), "5#*");
}

// A re-INVITE that crosses our own hold gets 491 and changes nothing (RFC 3261 section
// 14.2).
TEST_F(CallFlowTest, ReInviteMovesTheMediaAndOneCrossingOursIsRefused)
{
    const ISipCallPtr call = Ring("in5@bob", "0");
    ASSERT_TRUE(call);
    Engine->AnswerCall(call);
    Proxy.Expect();
    const int32_t session = call->GetSessionNo();
    Proxy.Deliver(InDialog("INVITE", "in5@bob", 6, "Content-Type: application/sdp\r\n", Sdp("0", "127.0.0.1", 41000)));
    const std::string ok = Proxy.Expect().Text();
    EXPECT_EQ(FirstLine(ok), "SIP/2.0 200 OK");
    EXPECT_EQ(Header(ok, "CSeq"), "6 INVITE");
    EXPECT_EQ(call->GetRemoteRtpPort(), 41000);
    EXPECT_EQ(call->GetSessionNo(), session + 1);
    EXPECT_EQ(Handler->Count("startmedia"), 1) << "the media goes on without a restart";

    Engine->HoldCall(call);
    Proxy.Expect();
    Proxy.Deliver(InDialog("INVITE", "in5@bob", 7, "Content-Type: application/sdp\r\n", Sdp("0")));
    EXPECT_EQ(Proxy.Expect("SIP/2.0").Line(), "SIP/2.0 491 Request Pending");
    EXPECT_EQ(call->GetSessionNo(), session + 2) << "only our hold raised it";
}

// The far end moves its media with a re-INVITE, on a call it placed and on one we placed:
// our audio follows to the new port at once, also when it had latched to where the far
// end's packets came from, and nothing more goes to the old places.
TEST_F(CallFlowTest, ReInviteMovingTheFarEndsMediaMovesOurAudio)
{
    for (const bool incoming : {true, false}) {
        SCOPED_TRACE(incoming ? "incoming call" : "outgoing call");
        TSipPeer old, nat, moved;  // the far end's RTP before, as it arrives, and after
        ISipCallPtr call;
        if (incoming) {
            Proxy.Deliver(test::IncomingInvite(Engine->GetLocalPort(), Proxy.Port(), "move-in@bob", "0", "127.0.0.1",
                                               old.Port()));
            Proxy.Expect("SIP/2.0 100");
            Proxy.Expect("SIP/2.0 180");
            ASSERT_FALSE(Handler->Invites().empty());
            call = Handler->Invites().back();
            call->SetState(csRinging);
            Engine->AnswerCall(call);
            Proxy.Expect("SIP/2.0 200 OK");
            Proxy.Deliver(InDialog("ACK", "move-in@bob", 5));
        } else {
            call = Engine->AddCall(Account, "200", 0, 0);
            const std::string invite = Proxy.Expect("INVITE").Text();
            Proxy.Deliver(Reply(invite, "200 OK",
                                "Contact: <sip:200@127.0.0.1:5999>\r\nContent-Type: application/sdp\r\n",
                                Sdp("0", "127.0.0.1", old.Port())));
            Proxy.Expect("ACK");
        }
        ASSERT_TRUE(call->GetActive());
        std::array<int16_t, kCodecFrameSamples> frame{};
        // A packet leaves one frame late: two frames send at least one. Loopback delivers
        // as it sends, so what was sent is all there to read when a frame returns.
        const auto speak = [&] {
            call->SendAudioFrame(frame.data());
            call->SendAudioFrame(frame.data());
        };
        const auto hears = [](TSipPeer& Peer) {
            const bool heard = Peer.Receive().has_value();
            while (Peer.Receive(0))
                ;
            return heard;
        };
        speak();
        EXPECT_TRUE(hears(old)) << "no audio to the offered port";

        // The far end's audio comes from elsewhere (a NAT): ours follows it there.
        for (uint16_t seq = 1; seq <= 5; ++seq)
            nat.SendTo(call->GetLocalRtpPort(), test::Rtp(0, seq, seq * 160u, 42, std::string(160, '\xff')));
        EXPECT_TRUE(test::WaitUntil([&] { return call->GetRtpStatistics().PacketsReceived >= 1; }));
        speak();
        EXPECT_TRUE(hears(nat)) << "no audio to where the far end's came from";

        Proxy.Deliver(InDialog("INVITE", call->GetCallID(), 6, "Content-Type: application/sdp\r\n",
                               Sdp("0", "127.0.0.1", moved.Port())));
        Proxy.Expect("SIP/2.0 200 OK");
        speak();
        EXPECT_TRUE(hears(moved)) << "no audio to the moved port";
        old.ExpectNothing();
        nat.ExpectNothing();
        Engine->EndCall(call);
        Proxy.Deliver(Reply(Proxy.Expect("BYE").Text(), "200 OK"));
    }
}

TEST_F(CallFlowTest, HoldAndResumeSendReInvitesWithTheirDirection)
{
    std::string invite;
    const ISipCallPtr call = PlaceAnsweredCall(invite);
    Engine->HoldCall(call);
    const std::string hold = Proxy.Expect().Text();
    EXPECT_EQ(FirstLine(hold), "INVITE sip:200@127.0.0.1:5999 SIP/2.0");
    EXPECT_NE(hold.find("c=IN IP4 0.0.0.0\r\n"), std::string::npos);
    EXPECT_NE(hold.find("a=sendonly\r\n"), std::string::npos);
    EXPECT_NE(hold.find(" 1 IN IP4 "), std::string::npos) << "session version raised";
    EXPECT_NE(Header(hold, "CSeq"), Header(invite, "CSeq"));
    EXPECT_EQ(call->GetState(), csHold);
    Proxy.Deliver(Reply(hold, "200 OK", "Contact: <sip:200@127.0.0.1:5999>\r\n", Sdp("0")));
    Proxy.Expect();
    EXPECT_EQ(call->GetState(), csHold);
    EXPECT_EQ(Handler->Count("inviteok"), 2);

    Engine->UnHoldCall(call);
    const std::string resume = Proxy.Expect().Text();
    EXPECT_NE(resume.find("a=sendrecv\r\n"), std::string::npos);
    EXPECT_NE(resume.find(" 2 IN IP4 "), std::string::npos);
    EXPECT_EQ(call->GetState(), csActive);
}

TEST_F(CallFlowTest, TransferByReferEndsWithTheNotify)
{
    std::string invite;
    const ISipCallPtr call = PlaceAnsweredCall(invite);
    Engine->TransferCall(call, "300");
    const std::string refer = Proxy.Expect().Text();
    EXPECT_EQ(FirstLine(refer), "REFER sip:200@127.0.0.1:5999 SIP/2.0");
    EXPECT_EQ(Header(refer, "Refer-To"), "<sip:300@127.0.0.1>");
    EXPECT_EQ(call->GetState(), csTransferring);

    Proxy.Deliver(Challenge(refer, "407"));
    EXPECT_EQ(FirstLine(Proxy.Expect().Text()).rfind("ACK ", 0), 0u);
    const std::string retry = Proxy.Expect().Text();
    EXPECT_NE(Header(retry, "Proxy-Authorization"), "");
    EXPECT_EQ(call->GetState(), csAutTransferring);
    Proxy.Deliver(Reply(retry, "202 Accepted"));
    EXPECT_EQ(call->GetState(), csAutTransferring);

    Proxy.Deliver(InDialog("NOTIFY", call->GetCallID(), 1, "Event: refer\r\n"));
    EXPECT_EQ(FirstLine(Proxy.Expect().Text()), "SIP/2.0 200 OK");
    EXPECT_EQ(FirstLine(Proxy.Expect().Text()), "BYE sip:200@127.0.0.1:5999 SIP/2.0");
    EXPECT_EQ(call->GetState(), csInactive);
    EXPECT_EQ(call->GetReason(), "");
}

// A transfer that fails leaves a call that goes on, on either side of it: refused with a
// final answer (to the REFER, or to the REFER with credentials), the call is active again
// and takes digits; and when the refusal or the transfer's NOTIFY is lost, hanging up
// still ends the dialog with a BYE, never a CANCEL (for the caller) or nothing (for the
// callee).
TEST_F(CallFlowTest, FailedTransferLeavesACallThatGoesOnAndHangsUpWithBye)
{
    enum TOutcome { Refused, RefusedAfterChallenge, NotifyLost, RefusalLost };
    const struct {
        const char* Name;
        TOutcome Outcome;
    } outcomes[] = {
        {"refused", Refused},
        {"refused after a challenge", RefusedAfterChallenge},
        {"accepted, NOTIFY lost", NotifyLost},
        {"refusal lost", RefusalLost},
    };
    int n = 0;
    for (const bool caller : {true, false}) {
        for (const auto& o : outcomes) {
            SCOPED_TRACE(std::string(caller ? "caller, " : "callee, ") + o.Name);
            ISipCallPtr call;
            if (caller) {
                std::string invite;
                call = PlaceAnsweredCall(invite);
            } else {
                call = Ring("xfer" + std::to_string(++n) + "@bob", "0");
                ASSERT_TRUE(call);
                Engine->AnswerCall(call);
                Proxy.Expect("SIP/2.0 200 OK");
            }
            Handler->Clear();
            Engine->TransferCall(call, "300");
            test::TReceived refer = Proxy.Expect("REFER ");
            if (o.Outcome == RefusedAfterChallenge) {
                refer.Challenge("407");
                Proxy.Expect("ACK ");
                refer = Proxy.Expect("REFER ");
            }
            if (o.Outcome == Refused || o.Outcome == RefusedAfterChallenge) {
                refer.Reply("603 Declined");
                EXPECT_EQ(call->GetState(), csActive);
                Engine->SendInfoDtmf(call, "1");
                Proxy.Expect("INFO ");
            } else if (o.Outcome == NotifyLost) {
                refer.Reply("202 Accepted");
            }
            Proxy.ExpectNothing();
            Engine->EndCall(call);
            const test::TReceived bye = Proxy.Expect("BYE ");
            EXPECT_EQ(Header(bye, "Call-ID"), call->GetCallID());
            bye.Reply("200 OK");
            EXPECT_EQ(call->GetState(), csInactive);
            EXPECT_EQ(Handler->Count("bye"), 1);
            Proxy.ExpectNothing();
        }
    }
}

// The route set is fixed when the dialog is set up: from the 2xx for the caller, from the
// INVITE for the callee. A later re-INVITE without Record-Route, or a challenge to our own
// re-INVITE or REFER, leaves it as it is for every request that follows.
TEST_F(CallFlowTest, RouteSetOutlivesLaterMessagesOnBothSides)
{
    const auto peerReInvite = [this](const ISipCallPtr& Call) {
        Proxy.Deliver(InDialog("INVITE", Call->GetCallID(), 50, "Content-Type: application/sdp\r\n", Sdp("0")));
        EXPECT_EQ(FirstLine(Proxy.Expect().Text()), "SIP/2.0 200 OK");
    };
    const auto challengedHold = [this](const ISipCallPtr& Call) {
        Engine->HoldCall(Call);
        Proxy.Deliver(Challenge(Proxy.Expect().Text(), "407"));
        EXPECT_EQ(FirstLine(Proxy.Expect().Text()).rfind("ACK ", 0), 0u);
        const std::string retry = Proxy.Expect().Text();
        Proxy.Deliver(Reply(retry, "200 OK", "Contact: <sip:200@127.0.0.1:5999>\r\n", Sdp("0")));
        EXPECT_EQ(FirstLine(Proxy.Expect().Text()).rfind("ACK ", 0), 0u);
        Engine->UnHoldCall(Call);
        Proxy.Deliver(Reply(Proxy.Expect().Text(), "200 OK", "Contact: <sip:200@127.0.0.1:5999>\r\n", Sdp("0")));
        EXPECT_EQ(FirstLine(Proxy.Expect().Text()).rfind("ACK ", 0), 0u);
    };
    const auto refusedRefer = [this](const ISipCallPtr& Call) {
        Engine->TransferCall(Call, "300");
        Proxy.Deliver(Challenge(Proxy.Expect().Text(), "407"));
        EXPECT_EQ(FirstLine(Proxy.Expect().Text()).rfind("ACK ", 0), 0u);
        Proxy.Deliver(Reply(Proxy.Expect().Text(), "403 Forbidden"));
        EXPECT_EQ(FirstLine(Proxy.Expect().Text()).rfind("ACK ", 0), 0u);
        EXPECT_EQ(Call->GetState(), csActive);
    };
    struct TCase {
        const char* Name;
        bool Caller;
        std::function<void(const ISipCallPtr&)> Disturb;
    };
    const TCase cases[] = {
        {"caller, peer re-INVITE", true, peerReInvite},    {"callee, peer re-INVITE", false, peerReInvite},
        {"caller, challenged hold", true, challengedHold}, {"callee, challenged hold", false, challengedHold},
        {"caller, refused REFER", true, refusedRefer},     {"callee, refused REFER", false, refusedRefer},
    };
    const std::string callerRoute = "<sip:127.0.0.1:1;lr>";
    const std::string calleeRoute = "<sip:127.0.0.1:" + std::to_string(Proxy.Port()) + ";lr>";
    int n = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        ISipCallPtr call;
        if (c.Caller) {
            std::string invite;
            call = PlaceAnsweredCall(invite, "Record-Route: " + callerRoute + "\r\n");
        } else {
            call = Ring("route" + std::to_string(++n) + "@bob", "0");
            ASSERT_TRUE(call);
            Engine->AnswerCall(call);
            Proxy.Expect().Text();
        }
        const std::string route = c.Caller ? callerRoute : calleeRoute;
        c.Disturb(call);
        Engine->SendInfoDtmf(call, "1");
        EXPECT_EQ(Header(Proxy.Expect().Text(), "Route"), route) << "INFO";
        Engine->TransferCall(call, "300");
        const std::string refer = Proxy.Expect().Text();
        EXPECT_EQ(Header(refer, "Route"), route) << "REFER";
        Proxy.Deliver(Reply(refer, "202 Accepted"));
        // The transfer's NOTIFY ends the call with a BYE.
        Proxy.Deliver(InDialog("NOTIFY", call->GetCallID(), 60, "Event: refer\r\n"));
        EXPECT_EQ(FirstLine(Proxy.Expect().Text()), "SIP/2.0 200 OK");
        const std::string bye = Proxy.Expect().Text();
        EXPECT_EQ(FirstLine(bye).rfind("BYE ", 0), 0u);
        EXPECT_EQ(Header(bye, "Route"), route) << "BYE";
        EXPECT_EQ(call->GetState(), csInactive);
        Proxy.ExpectNothing();
    }
}

// The far end hangs up while our re-INVITE is on its way. The call then refuses hold,
// resume, transfer and digits, and the proxy's final answer to the re-INVITE is still
// acknowledged (or the proxy repeats it), on either side of the call.
TEST_F(CallFlowTest, EndedCallRefusesControlAndAcknowledgesTheLateAnswer)
{
    const std::function<void(const ISipCallPtr&)> operations[] = {
        [this](const ISipCallPtr& Call) { Engine->HoldCall(Call); },
        [this](const ISipCallPtr& Call) { Engine->UnHoldCall(Call); },
        [this](const ISipCallPtr& Call) { Engine->TransferCall(Call, "300"); },
        [this](const ISipCallPtr& Call) { Engine->SendInfoDtmf(Call, "1"); },
        [this](const ISipCallPtr& Call) { Engine->SendRfc2833Dtmf(Call, "1"); },
    };
    for (const bool caller : {true, false}) {
        SCOPED_TRACE(caller ? "caller" : "callee");
        ISipCallPtr call;
        if (caller) {
            std::string invite;
            call = PlaceAnsweredCall(invite);
        } else {
            call = Ring("late@bob", "0");
            ASSERT_TRUE(call);
            Engine->AnswerCall(call);
            Proxy.Expect().Text();
        }
        Engine->HoldCall(call);
        const std::string hold = Proxy.Expect().Text();
        Proxy.Deliver(InDialog("BYE", call->GetCallID(), 70));
        EXPECT_EQ(FirstLine(Proxy.Expect().Text()), "SIP/2.0 200 OK");
        EXPECT_EQ(call->GetState(), csInactive);
        for (const auto& operation : operations) {
            try {
                operation(call);
                ADD_FAILURE() << "no exception";
            } catch (const Error& e) {
                EXPECT_STREQ(e.what(), "Call is not connected");
            }
        }
        Proxy.ExpectNothing();
        Proxy.Deliver(Reply(hold, "481 Call/Transaction Does Not Exist"));
        const std::string ack = Proxy.Expect().Text();
        EXPECT_EQ(FirstLine(ack).rfind("ACK ", 0), 0u) << ack;
        EXPECT_EQ(Header(ack, "CSeq"), Header(hold, "CSeq").substr(0, Header(hold, "CSeq").find(' ')) + " ACK");
        Proxy.ExpectNothing();
    }
}

// Phones may write From and To without angle brackets (RFC 3261 section 20.10), the
// parameters after the URI then being the header's. The dialog takes the whole URI of
// either form: the answers carry the To as it came with our tag, and our INFO, REFER and
// BYE name both ends by those URIs, byte for byte; so does the BYE of a call we placed
// whose callee answers so.
TEST_F(CallFlowTest, AddressesWithoutBracketsNameBothEndsOfTheDialog)
{
    std::string invite = IncomingInvite("plain@bob", "0");
    invite = test::WithHeader(invite, "From", "sip:bob@127.0.0.1;tag=btag");
    invite = test::WithHeader(invite, "To", "sip:100@127.0.0.1");
    Proxy.Deliver(invite);
    Proxy.Expect("SIP/2.0 100 Trying");
    const std::string ringing = Proxy.Expect("SIP/2.0 180 Ringing").Text();
    ASSERT_EQ(Handler->Invites().size(), 1u);
    const ISipCallPtr call = Handler->Invites().back();
    call->SetState(csRinging);
    const std::string tag = call->GetLocalTag();
    Engine->AnswerCall(call);
    const std::string ok = Proxy.Expect("SIP/2.0 200 OK").Text();
    for (const std::string& answer : {ringing, ok}) {
        EXPECT_EQ(Header(answer, "To"), "sip:100@127.0.0.1;tag=" + tag);
        EXPECT_EQ(Header(answer, "From"), "sip:bob@127.0.0.1;tag=btag");
    }
    Proxy.Deliver(InDialog("ACK", "plain@bob", 5));

    const std::string peer = std::to_string(Proxy.Port());
    const std::string route = "Route: <sip:127.0.0.1:" + peer + ";lr>\r\n";
    const std::string us = "<sip:100@127.0.0.1>;tag=" + tag;
    const std::string bob = "<sip:bob@127.0.0.1>;tag=btag";
    // What is not under test here (Via, CSeq, Contact) is taken from what came.
    const auto expectRequest = [](const std::string& Got, const std::string& Expected) {
        std::string want = Expected;
        for (const char* name : {"Via", "CSeq", "Contact"})
            want = test::WithHeader(want, name, Header(Got, name));
        EXPECT_EQ(Got, want);
    };
    Engine->SendInfoDtmf(call, "5");
    const test::TReceived info = Proxy.Expect("INFO");
    expectRequest(info, "INFO sip:bob@127.0.0.1:" + peer + " SIP/2.0\r\nVia: \r\n" + route + "From: " + us +
                            "\r\nTo: " + bob +
                            "\r\nCall-ID: plain@bob\r\nCSeq: \r\nMax-Forwards: 70\r\nContact: \r\n"
                            "Content-Type: application/dtmf-relay\r\nContent-Length: 24\r\n\r\n"
                            "Signal=5\r\nDuration=160\r\n");
    info.Reply("200 OK");
    Engine->TransferCall(call, "300");
    const test::TReceived refer = Proxy.Expect("REFER");
    expectRequest(refer, "REFER sip:bob@127.0.0.1:" + peer + " SIP/2.0\r\nVia: \r\n" + route + "From: " + us +
                             "\r\nTo: " + bob +
                             "\r\nCall-ID: plain@bob\r\nRefer-To: <sip:300@127.0.0.1>\r\n"
                             "Referred-By: <sip:100@127.0.0.1>\r\nContact: \r\nCSeq: \r\nContent-Length: 0\r\n\r\n");
    refer.Reply("202 Accepted");
    Proxy.Deliver(InDialog("NOTIFY", "plain@bob", 6, "Event: refer\r\n"));
    Proxy.Expect("SIP/2.0 200 OK");
    const test::TReceived bye = Proxy.Expect("BYE");
    expectRequest(bye, "BYE sip:bob@127.0.0.1:" + peer + " SIP/2.0\r\nVia: \r\n" + route + "To: " + bob + "\r\nFrom: " +
                           us + "\r\nCall-ID: plain@bob\r\nMax-Forwards: 70\r\nCSeq: \r\nContent-Length: 0\r\n\r\n");
    bye.Reply("200 OK");

    const ISipCallPtr placed = Engine->AddCall(Account, "200", 0, 0);
    const std::string ours = Proxy.Expect("INVITE").Text();
    const std::string plainTo = "sip:200@127.0.0.1;tag=PEER";
    Proxy.Deliver(test::WithHeader(Reply(ours, "180 Ringing"), "To", plainTo));
    Proxy.Deliver(test::WithHeader(
        Reply(ours, "200 OK", "Contact: <sip:200@127.0.0.1:5999>\r\nContent-Type: application/sdp\r\n", Sdp("0")), "To",
        plainTo));
    Proxy.Expect("ACK");
    Engine->EndCall(placed);
    const test::TReceived placedBye = Proxy.Expect("BYE");
    EXPECT_EQ(placedBye.Header("To"), "<sip:200@127.0.0.1>;tag=PEER");
    placedBye.Reply("200 OK");
}

// The far end may change the session at any time (RFC 3261 section 14.2): while we hold
// the call it gets our answer, still holding; while our transfer waits for its NOTIFY it
// gets one too, and the NOTIFY still ends the call; while our own re-INVITE is on its way
// it gets 491 and ours goes on; once we hung up, 481 (and no new call). Our answer's
// direction follows the offer (RFC 3264 section 6.1), and the far end's CSeq never
// becomes ours (RFC 3261 section 12.2.1.1). On both sides of a call.
TEST_F(CallFlowTest, FarEndsReInviteIsAnsweredInEveryStateOfTheCall)
{
    enum TSetup { Active, Held, Transferring, OurReInvitePending, OurByeSent, OurByeAnswered };
    const struct {
        const char* Name;
        TSetup Setup;
        const char* Offered;
        const char* Status;
        const char* Answered;  // direction of our answer; "" for none
        TCallState After;
    } cases[] = {
        {"active, the far end holds", Active, "sendonly", "200 OK", "recvonly", csActive},
        {"held by us", Held, "sendrecv", "200 OK", "sendonly", csHold},
        {"held by both", Held, "sendonly", "200 OK", "inactive", csHold},
        {"transferring", Transferring, "sendonly", "200 OK", "recvonly", csTransferring},
        {"our re-INVITE on its way", OurReInvitePending, "sendrecv", "491 Request Pending", "", csHold},
        {"our BYE on its way", OurByeSent, "sendrecv", "481 Call/Transaction Does Not Exist", "", csActive},
        {"our BYE answered", OurByeAnswered, "sendrecv", "481 Call/Transaction Does Not Exist", "", csInactive},
    };
    const std::string answerHeaders = "Contact: <sip:200@127.0.0.1:5999>\r\nContent-Type: application/sdp\r\n";
    int n = 0;
    for (const auto& c : cases) {
        for (const bool incoming : {true, false}) {
            SCOPED_TRACE(std::string(c.Name) + (incoming ? ", incoming call" : ", outgoing call"));
            ISipCallPtr call;
            if (incoming) {
                const std::string id = "re" + std::to_string(++n) + "@bob";
                call = Ring(id, "0");
                ASSERT_TRUE(call);
                Engine->AnswerCall(call);
                Proxy.Expect("SIP/2.0 200 OK");
                Proxy.Deliver(InDialog("ACK", id, 5));
            } else {
                std::string invite;
                call = PlaceAnsweredCall(invite);
            }
            const std::string id = call->GetCallID();
            std::string pending;
            switch (c.Setup) {
            case Active: break;
            case Held:
                Engine->HoldCall(call);
                Proxy.Expect("INVITE").Reply("200 OK", answerHeaders, Sdp("0"));
                Proxy.Expect("ACK");
                break;
            case Transferring:
                Engine->TransferCall(call, "300");
                Proxy.Expect("REFER").Reply("202 Accepted");
                break;
            case OurReInvitePending:
                Engine->HoldCall(call);
                pending = Proxy.Expect("INVITE").Text();
                break;
            case OurByeSent:
            case OurByeAnswered:
                Engine->EndCall(call);
                pending = Proxy.Expect("BYE").Text();
                if (c.Setup == OurByeAnswered)
                    Proxy.Deliver(Reply(pending, "200 OK"));
                break;
            }
            const int32_t ourSeq = call->GetLocalSeqNum();
            const size_t offered = Handler->Invites().size();
            Proxy.Deliver(
                InDialog("INVITE", id, 20, "Content-Type: application/sdp\r\n", Sdp("0") + "a=" + c.Offered + "\r\n"));
            const std::string answer = Proxy.Expect("SIP/2.0").Text();
            EXPECT_EQ(FirstLine(answer), std::string("SIP/2.0 ") + c.Status);
            EXPECT_EQ(Header(answer, "CSeq"), "20 INVITE");
            if (*c.Answered) {
                EXPECT_NE(answer.find(std::string("\r\na=") + c.Answered + "\r\n"), std::string::npos) << answer;
            }
            Proxy.Deliver(InDialog("ACK", id, 20));
            EXPECT_EQ(call->GetState(), c.After);
            EXPECT_EQ(call->GetLocalSeqNum(), ourSeq) << "the far end's CSeq became ours";
            EXPECT_EQ(Handler->Invites().size(), offered) << "a dialog that is over rang as a new call";

            switch (c.Setup) {
            case OurReInvitePending:
                Proxy.Deliver(Reply(pending, "200 OK", answerHeaders, Sdp("0")));
                Proxy.Expect("ACK");
                EXPECT_EQ(call->GetState(), csHold);
                break;
            case Transferring:
                Proxy.Deliver(InDialog("NOTIFY", id, 21, "Event: refer\r\n"));
                Proxy.Expect("SIP/2.0 200 OK");
                Proxy.Expect("BYE").Reply("200 OK");
                break;
            case OurByeSent: Proxy.Deliver(Reply(pending, "200 OK")); break;
            default: break;
            }
            if (call->GetState() != csInactive) {
                Engine->EndCall(call);
                Proxy.Expect("BYE").Reply("200 OK");
            }
            EXPECT_EQ(call->GetState(), csInactive);
            Proxy.ExpectNothing();
        }
    }
}

// A NOTIFY counts in the far end's sequence like any request of its: a request older than
// it is refused (RFC 3261 section 12.2.2), and so is an older NOTIFY.
TEST_F(CallFlowTest, NotifyCountsInTheFarEndsSequence)
{
    const ISipCallPtr call = Ring("seq@bob", "0");
    ASSERT_TRUE(call);
    Engine->AnswerCall(call);
    Proxy.Expect("SIP/2.0 200 OK");
    Proxy.Deliver(InDialog("ACK", "seq@bob", 5));
    Proxy.Deliver(InDialog("NOTIFY", "seq@bob", 20, "Event: dialog\r\n"));
    Proxy.Expect("SIP/2.0 200 OK");
    Proxy.Deliver(InDialog("INFO", "seq@bob", 15, "Content-Type: application/dtmf-relay\r\n", "Signal=5\r\n"));
    EXPECT_EQ(Proxy.Expect("SIP/2.0").Line(), "SIP/2.0 500 Server Internal Error");
    EXPECT_EQ(call->GetUserInput(), "");
    Proxy.Deliver(InDialog("NOTIFY", "seq@bob", 19, "Event: dialog\r\n"));
    EXPECT_EQ(Proxy.Expect("SIP/2.0").Line(), "SIP/2.0 500 Server Internal Error");
}

// Every answer goes where the top Via of its request says (RFC 3261 section 18.2.2, RFC
// 3581): to the port of its sent-by, to its "received" address, or back where the request
// came from when it asks with "rport"; never to the account's server for being the server.
TEST_F(CallFlowTest, AnswersGoWhereTheTopViaSays)
{
    TSipPeer named;                  // another port of the sender's, named by its Via
    TSipPeer received("127.0.0.2");  // the address a "received" parameter names
    const struct {
        const char* Name;
        std::string Via;
        TSipPeer* AnswersTo;
    } cases[] = {
        {"sent-by names another port", "SIP/2.0/UDP 127.0.0.1:" + std::to_string(named.Port()), &named},
        {"received and a port", "SIP/2.0/UDP 192.0.2.7:" + std::to_string(received.Port()) + ";received=127.0.0.2",
         &received},
        {"rport", "SIP/2.0/UDP 192.0.2.7:5;rport", &Proxy},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string k = std::to_string(++n);
        const auto via = [&](const std::string& Text, const std::string& Branch) {
            return test::WithHeader(Text, "Via", c.Via + ";branch=z9hG4bK" + Branch + k);
        };
        TSipPeer& to = *c.AnswersTo;
        for (const std::string method : {"OPTIONS", "MESSAGE", "NOTIFY"}) {
            Proxy.Deliver(via(InDialog(method, method + k + "@bob", 1), method));
            EXPECT_EQ(to.Expect("SIP/2.0 200 OK").Header("CSeq"), "1 " + method);
        }

        const std::string id = "via" + k + "@bob";
        Proxy.Deliver(via(IncomingInvite(id, "0"), "inv"));
        to.Expect("SIP/2.0 100 Trying");
        to.Expect("SIP/2.0 180 Ringing");
        ASSERT_FALSE(Handler->Invites().empty());
        const ISipCallPtr call = Handler->Invites().back();
        call->SetState(csRinging);
        Engine->AnswerCall(call);
        EXPECT_EQ(to.Expect("SIP/2.0 200 OK").Header("CSeq"), "5 INVITE");
        Proxy.Deliver(via(InDialog("ACK", id, 5), "inv"));
        Proxy.Deliver(via(InDialog("INFO", id, 6, "Content-Type: application/dtmf-relay\r\n", "Signal=5\r\n"), "info"));
        EXPECT_EQ(to.Expect("SIP/2.0 200 OK").Header("CSeq"), "6 INFO");
        Proxy.Deliver(via(InDialog("INVITE", id, 7, "Content-Type: application/sdp\r\n", Sdp("0")), "re"));
        EXPECT_EQ(to.Expect("SIP/2.0 200 OK").Header("CSeq"), "7 INVITE");
        Proxy.Deliver(via(InDialog("ACK", id, 7), "re"));
        Proxy.Deliver(via(InDialog("NOTIFY", id, 8, "Event: dialog\r\n"), "ntf"));
        EXPECT_EQ(to.Expect("SIP/2.0 200 OK").Header("CSeq"), "8 NOTIFY");
        Proxy.Deliver(via(InDialog("BYE", id, 9), "bye"));
        EXPECT_EQ(to.Expect("SIP/2.0 200 OK").Header("CSeq"), "9 BYE");

        const std::string cancelled = "cancel" + k + "@bob";
        Proxy.Deliver(via(IncomingInvite(cancelled, "0"), "inv2"));
        to.Expect("SIP/2.0 100 Trying");
        to.Expect("SIP/2.0 180 Ringing");
        Handler->Invites().back()->SetState(csRinging);
        Proxy.Deliver(via(InDialog("CANCEL", cancelled, 5), "inv2"));
        EXPECT_EQ(to.Expect("SIP/2.0 200 OK").Header("CSeq"), "5 CANCEL");
        EXPECT_EQ(to.Expect("SIP/2.0 487").Header("CSeq"), "5 INVITE");
        Proxy.Deliver(via(InDialog("ACK", cancelled, 5), "inv2"));
        if (&to != &Proxy)
            Proxy.ExpectNothing();
        to.ExpectNothing();
    }
}

// The branch parameter of a message's top Via.
std::string Branch(const std::string& Text)
{
    const std::string via = Header(Text, "Via");
    const size_t at = via.find("branch=");
    return at == std::string::npos ? "" : via.substr(at + 7, via.find(';', at) - at - 7);
}

// Every response but 100 carries the callee's tag, the one its answer carries too; every
// new request, the ACK of a 2xx and each REFER included, gets a branch of its own.
TEST_F(CallFlowTest, RingingCarriesOurTagAndNewRequestsTheirOwnBranch)
{
    Proxy.Deliver(IncomingInvite("tag@bob", "0"));
    EXPECT_EQ(Header(Proxy.Expect().Text(), "To"), "<sip:100@127.0.0.1>");
    const std::string ringing = Proxy.Expect().Text();
    ASSERT_EQ(FirstLine(ringing), "SIP/2.0 180 Ringing");
    const ISipCallPtr incoming = Handler->Invites().back();
    Engine->AnswerCall(incoming);
    const std::string ok = Proxy.Expect().Text();
    EXPECT_EQ(Header(ringing, "To"), Header(ok, "To"));
    EXPECT_EQ(Header(ringing, "To"), "<sip:100@127.0.0.1>;tag=" + incoming->GetLocalTag());

    const ISipCallPtr call = Engine->AddCall(Account, "200", 0, 0);
    const std::string invite = Proxy.Expect().Text();
    Proxy.Deliver(Reply(invite, "200 OK", "Contact: <sip:200@127.0.0.1:5999>\r\n", Sdp("0")));
    const std::string ack = Proxy.Expect().Text();
    ASSERT_EQ(FirstLine(ack), "ACK sip:200@127.0.0.1:5999 SIP/2.0");
    Engine->TransferCall(call, "300");
    const std::string refer = Proxy.Expect().Text();
    Proxy.Deliver(Challenge(refer, "407"));
    const std::string referAck = Proxy.Expect().Text();
    const std::string retry = Proxy.Expect().Text();
    ASSERT_EQ(FirstLine(retry), "REFER sip:200@127.0.0.1:5999 SIP/2.0");
    const std::string branches[] = {Branch(invite), Branch(ack), Branch(refer), Branch(retry)};
    for (size_t i = 0; i < std::size(branches); ++i) {
        EXPECT_EQ(branches[i].rfind("z9hG4bK", 0), 0u) << branches[i];
        for (size_t j = 0; j < i; ++j)
            EXPECT_NE(branches[i], branches[j]) << i << " " << j;
    }
    EXPECT_EQ(Branch(referAck), Branch(refer)) << "the ACK of a refusal is part of its transaction";
}

// Our hold or resume can cross the far end's own re-INVITE: its 491 leaves the call as it
// was (RFC 3261 section 14.1), and ours goes again after a random wait: 2.1 to 4 s on a
// call we placed (we chose its Call-ID), up to 2 s on one we took.
TEST_F(CallFlowTest, OurReInviteRefusedWith491GoesAgainLater)
{
    using namespace std::chrono_literals;
    const std::string answerHeaders = "Contact: <sip:200@127.0.0.1:5999>\r\nContent-Type: application/sdp\r\n";
    for (const bool incoming : {true, false}) {
        SCOPED_TRACE(incoming ? "incoming call" : "outgoing call");
        ISipCallPtr call;
        if (incoming) {
            call = Ring("glare@bob", "0");
            ASSERT_TRUE(call);
            Engine->AnswerCall(call);
            Proxy.Expect("SIP/2.0 200 OK");
            Proxy.Deliver(InDialog("ACK", "glare@bob", 5));
        } else {
            std::string invite;
            call = PlaceAnsweredCall(invite);
        }
        for (const bool hold : {true, false}) {
            SCOPED_TRACE(hold ? "hold" : "resume");
            const TCallState state = hold ? csHold : csActive;
            if (hold)
                Engine->HoldCall(call);
            else
                Engine->UnHoldCall(call);
            const test::TReceived first = Proxy.Expect("INVITE");
            first.Reply("491 Request Pending");
            Proxy.Expect("ACK");
            EXPECT_EQ(call->GetState(), state);
            if (!incoming) {
                test::AdvanceClock(Clock, 2000ms);
                Engine->CheckTimeouts();
                Proxy.ExpectNothing();
            }
            test::AdvanceClock(Clock, 2000ms);
            Engine->CheckTimeouts();
            const test::TReceived again = Proxy.Expect("INVITE");
            EXPECT_NE(again.Header("CSeq"), first.Header("CSeq"));
            EXPECT_NE(Branch(again), Branch(first));
            EXPECT_NE(again.Text().find(hold ? "\r\na=sendonly\r\n" : "\r\na=sendrecv\r\n"), std::string::npos);
            again.Reply("200 OK", answerHeaders, Sdp("0"));
            Proxy.Expect("ACK");
            EXPECT_EQ(call->GetState(), state);
            test::AdvanceClock(Clock, 5000ms);
            Engine->CheckTimeouts();
            Proxy.ExpectNothing();
        }
        Engine->EndCall(call);
        Proxy.Expect("BYE").Reply("200 OK");
        EXPECT_EQ(call->GetState(), csInactive);
    }
}

TEST_F(CallFlowTest, RingingCallIsRedirectedAndReleased)
{
    OnePortPool();
    const ISipCallPtr call = Ring("in6@bob");
    ASSERT_TRUE(call);
    Engine->TransferCall(call, "300");
    const std::string redirect = Proxy.Expect().Text();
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
    Proxy.Expect();
    Proxy.Expect();
    EXPECT_EQ(FirstLine(Proxy.Expect().Text()), "SIP/2.0 486 Busy here");
    EXPECT_NO_THROW(Engine->AddCall(Account, "300", 0, 0));
}

TEST_F(CallFlowTest, TextMessageIsRetriedOnceWithCredentials)
{
    Engine->SendTextMessage(Account, "200", "hello");
    const std::string message = Proxy.Expect().Text();
    EXPECT_EQ(FirstLine(message), "MESSAGE sip:200@127.0.0.1 SIP/2.0");
    Proxy.Deliver(Challenge(message, "401"));
    const std::string retry = Proxy.Expect().Text();
    EXPECT_NE(Header(retry, "Authorization"), "");
    EXPECT_EQ(retry.substr(retry.size() - 5), "hello");
    Proxy.Deliver(Challenge(retry, "401"));
    Proxy.ExpectNothing();

    // An incoming message is acknowledged and goes no further.
    Proxy.Deliver(InDialog("MESSAGE", "im@bob", 1, "Content-Type: text/plain\r\n", "hi"));
    EXPECT_EQ(FirstLine(Proxy.Expect().Text()), "SIP/2.0 200 OK");
}

TEST_F(CallFlowTest, InfoDtmfAndQueuedDigitsAreSent)
{
    std::string invite;
    const ISipCallPtr call = PlaceAnsweredCall(invite);
    Engine->SendInfoDtmf(call, "5");
    const std::string info = Proxy.Expect().Text();
    EXPECT_EQ(FirstLine(info), "INFO sip:200@127.0.0.1:5999 SIP/2.0");
    EXPECT_EQ(info.substr(info.find("\r\n\r\n") + 4), "Signal=5\r\nDuration=160\r\n");
    Proxy.Deliver(Reply(info, "200 OK"));
    EXPECT_EQ(call->GetState(), csActive);

    Engine->SendRfc2833Dtmf(call, "123");
    Proxy.ExpectNothing();
}

// Quitting ends every call that is up at the far end with a BYE: an active one, a held one,
// and one whose transfer was accepted but whose outcome has not come yet.
TEST_F(CallFlowTest, DeactivationEndsEveryAnsweredCall)
{
    std::string invite;
    const ISipCallPtr active = PlaceAnsweredCall(invite);
    const ISipCallPtr held = PlaceAnsweredCall(invite);
    Engine->HoldCall(held);
    Proxy.Expect();
    const ISipCallPtr transferring = PlaceAnsweredCall(invite);
    Engine->TransferCall(transferring, "300");
    Proxy.Expect("REFER ").Reply("202 Accepted");
    ASSERT_EQ(transferring->GetState(), csTransferring);
    Engine->SetActive(false);
    std::vector<std::string> ended;
    for (int i = 0; i < 3; ++i)
        ended.push_back(Header(Proxy.Expect("BYE "), "Call-ID"));
    std::sort(ended.begin(), ended.end());
    std::vector<std::string> up = {active->GetCallID(), held->GetCallID(), transferring->GetCallID()};
    std::sort(up.begin(), up.end());
    EXPECT_EQ(ended, up);
}

// Broken and hostile input: never a crash, a hang or an answer the flows do not give.
TEST_F(CallFlowTest, BadInputIsIgnoredOrAnsweredAsUsual)
{
    const ISipCallPtr call = Ring("bad@bob", "0");
    ASSERT_TRUE(call);
    Engine->AnswerCall(call);
    Proxy.Expect();
    const std::string unknown = Reply(IncomingInvite("nobody@bob"), "200 OK");
    const std::string bad[] = {
        unknown,                                                 // a response for no call
        InDialog("BYE", "nobody@bob", 1),                        // BYE for no call
        InDialog("NOTIFY", "nobody@bob", 1, "To: <sip:@>\r\n"),  // NOTIFY for no call
        InDialog("INVITE", "bad@bob", 99999999, "Content-Type: application/sdp\r\n", "v=0\r\nm=audio"),
        InDialog("INVITE", "bad@bob", 2147483647, "", Sdp("0", "0.0.0.0", 0)),  // media moved nowhere
        InDialog("INFO", "bad@bob", -5, "", "Signal=\r\n"),
        "SIP/2.0 200 OK\r\nCSeq: 99999999999999999999 INVITE\r\nCall-ID: bad@bob\r\n"
        "Contact: <sip:x@" +
            std::string(300, 'h') + ">\r\n\r\n",
    };
    for (const std::string& text : bad)
        Proxy.Deliver(text);
    while (Proxy.Receive(0)) {  // every answer left before its Deliver returned
    }
    EXPECT_EQ(call->GetRemoteRtpAddress(), "0.0.0.0");
    // A BYE numbered below the highest CSeq seen is refused; the call still works.
    Proxy.Deliver(InDialog("BYE", "bad@bob", 100000000));
    EXPECT_EQ(FirstLine(Proxy.Expect().Text()), "SIP/2.0 500 Server Internal Error");
    EXPECT_EQ(call->GetState(), csActive);
    Proxy.Deliver(InDialog("BYE", "bad@bob", 2147483647));
    EXPECT_EQ(FirstLine(Proxy.Expect().Text()), "SIP/2.0 200 OK");
    EXPECT_EQ(call->GetState(), csInactive);
}

// Opening and closing a call's devices joins threads that take the call's lock (the
// microphone's send path, for queued digits) or need the call list: a handler's
// StartMedia and StopMedia that wait for another thread to take both locks must not
// wait for ever, on the socket thread and on the application's thread alike.
class TLockProbeHandler : public test::TRecordingHandler {
public:
    void StartMedia(const ISipCallPtr& Call) override
    {
        Probe(Call, "start");
        TRecordingHandler::StartMedia(Call);
    }
    void StopMedia(const ISipCallPtr& Call) override
    {
        Probe(Call, "stop");
        TRecordingHandler::StopMedia(Call);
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
    Proxy.Talk(Engine->GetLocalPort(), probe);

    std::string invite;
    const ISipCallPtr outgoing = PlaceAnsweredCall(invite);    // started on the socket thread
    Proxy.Deliver(InDialog("BYE", outgoing->GetCallID(), 9));  // stopped on the socket thread
    Proxy.Expect();
    const ISipCallPtr incoming = Ring("lock@bob", "0");
    ASSERT_TRUE(incoming);
    Engine->AnswerCall(incoming);  // started on the application's thread
    Proxy.Expect();
    Engine->ReleaseCall(incoming);  // stopped on the application's thread
    EXPECT_EQ(FirstLine(Proxy.Expect().Text()).rfind("BYE ", 0), 0u);
    const ISipCallPtr cancelled = Engine->AddCall(Account, "300", 0, 0);
    const std::string second = Proxy.Expect().Text();
    Proxy.Deliver(Reply(second, "183 Session Progress", "Content-Type: application/sdp\r\n", Sdp("0")));
    Engine->EndCall(cancelled);  // a CANCEL stops early media
    Proxy.Expect();
    EXPECT_EQ(probe->Count("startmedia"), 3);
    EXPECT_EQ(probe->Count("stopmedia"), 3);
    EXPECT_EQ(probe->Blocked(), std::vector<std::string>{});
}

// A file or spoken text replaces the microphone audio of a call; a file that cannot be read
// fails before the call's clip changes, and each new clip re-arms the end-of-clip event.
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
