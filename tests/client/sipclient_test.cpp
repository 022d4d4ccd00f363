// The client component on a real Qt event loop, with a real engine on loopback UDP: a
// peer socket plays the server, and the tests check which events arrive, on which thread,
// in which order, and that the event path keeps nothing alive.
#include <gtest/gtest.h>

#include <QThread>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "client/sipclient.h"
#include "clips/recorder.h"
#include "clips/sounds.h"
#include "media/audio_file.h"
#include "media/wavedevice.h"
#include "qtloop.h"
#include "sip/call.h"
#include "sip/datetime.h"
#include "sip/sip.h"
#include "support/audio.h"
#include "support/sippeer.h"
#include "support/wait.h"

namespace quorel {
namespace {

using test::FirstLine;
using test::PumpUntil;
using test::Reply;
using test::TSipPeer;

// Records every event of a client by name, and whether each ran on the application's thread.
class TEventLog {
public:
    explicit TEventLog(TSipClient& Client)
    {
        Client.OnLog = [this](QObject*, const std::string&) { Add("log"); };
        Client.OnInvite = [this](QObject*, const ISipCallPtr& Call) { Add("invite", Call); };
        Client.OnInviteOk = [this](QObject*, const ISipCallPtr& Call) { Add("inviteok", Call); };
        Client.OnDtmf = [this](QObject*, const ISipCallPtr& Call, const std::string& D) { Add("dtmf " + D, Call); };
        Client.OnWavStopped = [this](QObject*, const ISipCallPtr& Call) { Add("wavstopped", Call); };
        Client.OnBye = [this](QObject*, const ISipCallPtr& Call) {
            Add("bye", Call);
            ByeFoundSpeaker = ByeFoundSpeaker || Call->GetSpeaker() != nullptr;
        };
        Client.OnRingback = [this](QObject*, const ISipCallPtr& Call) { Add("ringback", Call); };
        Client.OnSilence = [this](QObject*, const ISipCallPtr& Call) { Add("silence", Call); };
        Client.OnRegistrationOk = [this](QObject*, const ISipAccountPtr&) { Add("regok"); };
        Client.OnRegistrationBye = [this](QObject*, const ISipAccountPtr&) { Add("regbye"); };
    }

    bool Has(const std::string& Name) const { return std::find(Events.begin(), Events.end(), Name) != Events.end(); }
    // Whether Later was raised after First.
    bool HasAfter(const std::string& First, const std::string& Later) const
    {
        const auto first = std::find(Events.begin(), Events.end(), First);
        return first != Events.end() && std::find(first, Events.end(), Later) != Events.end();
    }
    // The events without the log texts.
    std::vector<std::string> Reports() const
    {
        std::vector<std::string> reports;
        for (const auto& e : Events)
            if (e != "log")
                reports.push_back(e);
        return reports;
    }

    std::vector<std::string> Events;
    ISipCallPtr LastCall;
    bool AllOnAppThread = true;
    bool ByeFoundSpeaker = false;

private:
    void Add(const std::string& Name, const ISipCallPtr& Call = nullptr)
    {
        Events.push_back(Name);
        if (Call)
            LastCall = Call;
        AllOnAppThread = AllOnAppThread && QThread::currentThread() == test::App().thread();
    }
};

// Sees every notification the hidden window receives, as its number, short parameter and call.
class TWindowSpy : public QObject {
public:
    struct TSeen {
        int Type;
        int32_t WParam;
        ISipCallPtr Call;
    };

    explicit TWindowSpy(QObject& Window) : FWindow(Window) { FWindow.installEventFilter(this); }
    ~TWindowSpy() override { FWindow.removeEventFilter(this); }

    bool eventFilter(QObject*, QEvent* E) override
    {
        if (E->type() >= QEvent::Type(WM_SIP_LOG) && E->type() <= QEvent::Type(WM_SIP_SILENCE)) {
            const auto& message = static_cast<const TSipClientEvent&>(*E);
            Seen.push_back({int(E->type()), message.WParam, message.Call});
        }
        return false;
    }

    std::vector<TSeen> Seen;

private:
    QObject& FWindow;
};

class SipClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        TAudioSettings null;
        null.Backend = "null";
        SetAudioBackend(CreateAudioBackend(null));
    }

    void SetUp() override
    {
        test::App();
        Client = std::make_unique<TSipClient>();
        Client->SetLocalPort(test::FreeUdpPort());
        Log = std::make_unique<TEventLog>(*Client);
    }

    void TearDown() override
    {
        Client.reset();
        test::Drain();
    }

    void Activate()
    {
        Client->SetActive(true);
        Account = Client->AddAccount(Server(), "100", "secret", "", "");
    }

    std::string Server() const { return "127.0.0.1:" + std::to_string(Peer.Port()); }
    int EnginePort() const { return Client->GetLocalPort(); }

    std::string Next()
    {
        auto text = Peer.Receive();
        EXPECT_TRUE(text.has_value()) << "the engine sent nothing";
        return text.value_or("");
    }

    // Rings an incoming call from the peer, whose audio is at RtpPort, and returns it once
    // OnInvite has been raised.
    ISipCallPtr Ring(const std::string& CallID, int RtpPort = 40000)
    {
        const auto invites = [&] { return std::count(Log->Events.begin(), Log->Events.end(), "invite"); };
        const auto before = invites();
        Account->SetState(rsConnected);
        Peer.SendTo(EnginePort(),
                    test::IncomingInvite(EnginePort(), Peer.Port(), CallID, "18 8", "127.0.0.1", RtpPort));
        EXPECT_EQ(FirstLine(Next()), "SIP/2.0 100 Trying");
        EXPECT_EQ(FirstLine(Next()), "SIP/2.0 180 Ringing");
        EXPECT_TRUE(PumpUntil([&] { return invites() > before; }));
        return Log->LastCall;
    }

    TSipPeer Peer;
    std::unique_ptr<TSipClient> Client;
    std::unique_ptr<TEventLog> Log;
    ISipAccountPtr Account;
};

TEST(SipClientDefaults, NewComponentIsInactiveWithTheStandardSettings)
{
    test::App();
    const TSipClient client;
    EXPECT_EQ(client.GetLocalPort(), 5075);
    EXPECT_EQ(client.GetRtpPortMin(), 22000);
    EXPECT_EQ(client.GetRtpPortMax(), 24000);
    EXPECT_EQ(client.GetSilenceThreshold(), 500);
    EXPECT_EQ(client.GetSilenceTimeout(), 5000);
    EXPECT_EQ(client.GetDtmfMethod(), dtmfInBand);
    EXPECT_FALSE(client.GetActive());
    EXPECT_EQ(client.GetSipEngine(), nullptr);
}

TEST_F(SipClientTest, OperationsWithoutAnEngineSayItIsNotActive)
{
    const auto expectNotActive = [](const std::function<void()>& Operation) {
        try {
            Operation();
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "SIP engine is not active.");
        }
    };
    expectNotActive([&] { Client->SetCodecs({0}); });
    expectNotActive([&] { Client->AddAccount("example.org", "100", "", "", ""); });
    expectNotActive([&] { Client->RegisterAccount(nullptr); });
}

TEST_F(SipClientTest, CodecsChangeWhileActiveAndStartAgainFromTheDefault)
{
    Client->SetActive(true);
    const std::string defaults = Client->GetSipEngine()->GetCodecList();
    Client->SetCodecs({8});
    EXPECT_EQ(Client->GetSipEngine()->GetCodecCount(), 1);
    EXPECT_EQ(Client->GetSipEngine()->GetCodec(0), 8);

    Client->SetActive(false);
    EXPECT_THROW(Client->SetCodecs({0}), Error);
    Client->SetActive(true);
    EXPECT_EQ(Client->GetSipEngine()->GetCodecList(), defaults);
}

TEST_F(SipClientTest, SilenceSettingsReachTheEngineAtOncePortsAtTheNextActivation)
{
    Client->SetActive(true);
    Client->SetSilenceThreshold(900);
    Client->SetSilenceTimeout(7000);
    Client->SetRtpPortMin(30000);
    const ISipEnginePtr first = Client->GetSipEngine();
    EXPECT_EQ(first->GetSilenceThreshold(), 900);
    EXPECT_EQ(first->GetSilenceTimeout(), 7000);
    EXPECT_EQ(first->GetRtpPortMin(), 22000);

    Client->SetActive(false);
    Client->SetActive(true);
    EXPECT_NE(Client->GetSipEngine(), first);
    EXPECT_EQ(Client->GetSipEngine()->GetRtpPortMin(), 30000);
    EXPECT_EQ(Client->GetSipEngine()->GetSilenceThreshold(), 900);
}

// A second phone on the SIP port of a running one (or any program holding it, address
// reuse or not) cannot start: the client stays inactive, keeps no engine, and says which
// port; once the port is free, activating again works. The first phone keeps the port.
TEST_F(SipClientTest, PortInUseLeavesTheClientInactiveUntilItIsFree)
{
    auto first = std::make_unique<TSipClient>();
    first->SetLocalPort(EnginePort());
    first->SetActive(true);
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            Client->SetActive(true);
            ADD_FAILURE() << "a second client bound the port";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "bind failed: SIP port " + std::to_string(EnginePort()) + " is in use by another program");
        }
        EXPECT_FALSE(Client->GetActive());
        EXPECT_EQ(Client->GetSipEngine(), nullptr);
        EXPECT_THROW(Client->AddAccount(Server(), "100", "", "", ""), Error);
    }

    // What reaches the port still reaches the first phone.
    const ISipAccountPtr account = first->AddAccount(Server(), "100", "secret", "", "");
    account->SetState(rsConnected);
    const std::string options =
        "OPTIONS sip:100@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(Peer.Port()) +
        ";branch=z9hG4bKopt\r\nFrom: <sip:p@127.0.0.1>;tag=1\r\nTo: <sip:100@127.0.0.1>\r\n"
        "Call-ID: opt-1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
    Peer.SendTo(EnginePort(), options);
    EXPECT_EQ(FirstLine(Next()), "SIP/2.0 200 OK");
    account->SetState(rsDisconnected);

    first.reset();
    Client->SetActive(true);
    EXPECT_TRUE(Client->GetActive());
    EXPECT_TRUE(Client->GetSipEngine()->GetActive());
}

// Errors of the once-a-second maintenance do not end the program: a REGISTER that cannot
// be sent when the STUN wait ends (a port nothing can be sent to, as with the network down)
// is reported as the registration's failure, and the loop goes on.
TEST_F(SipClientTest, SendFailureAfterTheStunWaitIsReportedAndTheLoopGoesOn)
{
    TSipPeer stun("127.0.0.8", 3478);  // takes the request and never answers
    Client->SetActive(true);
    const ISipAccountPtr account = Client->AddAccount("127.0.0.1:0", "100", "secret", "", "127.0.0.8");
    std::string failure;
    Client->OnRegistrationBye = [&](QObject*, const ISipAccountPtr& A) { failure = A->GetFailure(); };
    Client->RegisterAccount(account);
    ASSERT_TRUE(stun.Receive().has_value());
    ASSERT_TRUE(PumpUntil([&] { return !failure.empty(); }, 8000));
    EXPECT_EQ(failure.rfind("cannot send to 127.0.0.1:0: ", 0), 0u) << failure;
    EXPECT_TRUE(Client->GetActive());
}

// Quitting while the network is down: each un-REGISTER that cannot be sent is reported
// (OnLog and OnException), the others still go out, and the client ends up inactive,
// whether it is deactivated or destroyed.
TEST_F(SipClientTest, DeactivationWithSendsThatFailIsReportedAndCompletes)
{
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed" : "deactivated");
        Client = std::make_unique<TSipClient>();
        Client->SetLocalPort(test::FreeUdpPort());
        std::vector<std::string> logged;
        std::vector<std::string> errors;
        Client->OnLog = [&](QObject*, const std::string& Text) { logged.push_back(Text); };
        Client->OnException = [&](QObject*, const std::string& Text) { errors.push_back(Text); };
        Client->SetActive(true);
        const ISipAccountPtr cutOff = Client->AddAccount(Server(), "100", "secret", "", "");
        const ISipAccountPtr working = Client->AddAccount(Server(), "200", "secret", "", "");
        for (const ISipAccountPtr& account : {cutOff, working}) {
            Client->RegisterAccount(account);
            Peer.SendTo(EnginePort(), Reply(Next(), "200 OK"));
            ASSERT_TRUE(test::WaitUntil([&] { return account->GetState() == rsConnected; }));
        }
        cutOff->SetServerPort(0);  // nothing can be sent there
        if (destroy) {
            Client.reset();
        } else {
            EXPECT_NO_THROW(Client->SetActive(false));
            EXPECT_FALSE(Client->GetActive());
            EXPECT_EQ(Client->GetSipEngine(), nullptr);
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(logged.back(), errors.front());
        }
        // The working account's un-REGISTER went out (with its copies while the engine waited
        // for an answer), and nothing of the other.
        int unregisters = 0;
        while (const auto text = Peer.Receive(300)) {
            EXPECT_EQ(test::Header(*text, "Expires"), "0");
            EXPECT_NE(test::Header(*text, "From").find("sip:200@"), std::string::npos) << *text;
            ++unregisters;
        }
        EXPECT_GE(unregisters, 1);
        Client.reset();
        test::Drain();
    }
}

TEST_F(SipClientTest, RegistrationEventsArriveOnTheApplicationThreadBeforeTheirLog)
{
    Activate();
    std::weak_ptr<ISipAccount> weak = Account;
    const TDateTime before = NowDateTime();
    Client->RegisterAccount(Account);
    EXPECT_GE(Account->GetRegistrationTime(), before) << "stamped before the REGISTER goes out";
    const std::string reg = Next();
    ASSERT_EQ(FirstLine(reg).rfind("REGISTER ", 0), 0u);
    Peer.SendTo(EnginePort(), Reply(reg, "200 OK"));
    ASSERT_TRUE(PumpUntil([&] { return Log->Events.size() >= 2; }));
    EXPECT_EQ(Log->Events, (std::vector<std::string>{"regok", "log"}));

    Client->UnRegisterAccount(Account);
    const std::string unreg = Next();
    EXPECT_EQ(test::Header(unreg, "Expires"), "0");
    Peer.SendTo(EnginePort(), Reply(unreg, "200 OK"));
    ASSERT_TRUE(PumpUntil([&] { return Log->Events.size() >= 4; }));
    EXPECT_EQ(Log->Events, (std::vector<std::string>{"regok", "log", "regbye", "log"}));
    EXPECT_TRUE(Log->AllOnAppThread);

    Client->SetActive(false);
    test::Drain();
    Account.reset();
    EXPECT_TRUE(weak.expired()) << "an event kept the account alive";
}

TEST_F(SipClientTest, IncomingCallRingsWithoutAHandlerToo)
{
    Activate();
    Client->OnInvite = nullptr;
    TWindowSpy spy(*Client);
    Account->SetState(rsConnected);
    Peer.SendTo(EnginePort(), test::IncomingInvite(EnginePort(), Peer.Port(), "quiet-call"));
    Next();
    Next();
    // The log of a datagram comes after the notifications its handling produced.
    ASSERT_TRUE(PumpUntil([&] { return Log->Has("log"); }));
    ASSERT_EQ(spy.Seen.size(), 2u);
    EXPECT_EQ(spy.Seen[0].Type, WM_SIP_INVITE);
    EXPECT_EQ(spy.Seen[1].Type, WM_SIP_LOG);
    const ISipCallPtr call = spy.Seen[0].Call;
    spy.Seen.clear();
    EXPECT_EQ(call->GetState(), csRinging);
    Client->SendBusy(call);
}

// Busy, and the refusal a phone gives a call still ringing when it goes away.
TEST_F(SipClientTest, RefusalsRaiseByeBeforeReturning)
{
    Activate();
    struct TCase {
        const char* CallID;
        std::function<void(const ISipCallPtr&)> Refuse;
        const char* StatusLine;
    };
    const TCase cases[] = {
        {"busy-call", [&](const ISipCallPtr& Call) { Client->SendBusy(Call); }, "SIP/2.0 486 Busy here"},
        {"gone-call", [&](const ISipCallPtr& Call) { Client->DeclineCall(Call, "480 Temporarily Unavailable"); },
         "SIP/2.0 480 Temporarily Unavailable"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.CallID);
        Log->Events.clear();
        ISipCallPtr call = Ring(c.CallID);
        ASSERT_NE(call, nullptr);
        EXPECT_EQ(call->GetState(), csRinging);
        std::weak_ptr<ISipCall> weak = call;

        c.Refuse(call);
        EXPECT_EQ(Log->Reports(), (std::vector<std::string>{"invite", "bye"})) << "OnBye before returning";
        EXPECT_EQ(FirstLine(Next()), c.StatusLine);

        test::Drain();
        call.reset();
        Log->LastCall.reset();
        EXPECT_TRUE(weak.expired()) << "the call stayed listed or an event kept it";
    }
    EXPECT_TRUE(Log->AllOnAppThread);
}

TEST_F(SipClientTest, AnsweredCallGetsDtmfByInfoAndEndsWithoutItsSpeaker)
{
    Activate();
    ISipCallPtr call = Ring("info-call");
    ASSERT_NE(call, nullptr);
    std::weak_ptr<ISipCall> weak = call;

    TWindowSpy spy(*Client);

    Client->AnswerCall(call);
    EXPECT_EQ(Log->Reports().back(), "inviteok") << "raised before AnswerCall returned";
    EXPECT_EQ(FirstLine(Next()), "SIP/2.0 200 OK");
    EXPECT_NE(call->GetSpeaker(), nullptr);

    Peer.SendTo(EnginePort(),
                test::InDialogRequest(EnginePort(), Peer.Port(), "INFO", "info-call", 6,
                                      "Content-Type: application/dtmf-relay\r\n", "Signal=#\r\nDuration=160\r\n"));
    EXPECT_EQ(FirstLine(Next()), "SIP/2.0 200 OK");
    ASSERT_TRUE(PumpUntil([&] { return Log->Has("dtmf #"); }));
    // Log texts (a copy of our 200 resent before the INFO arrived, for one) may come first.
    const auto report = std::find_if(spy.Seen.begin(), spy.Seen.end(),
                                     [](const TWindowSpy::TSeen& Seen) { return Seen.Type != WM_SIP_LOG; });
    ASSERT_NE(report, spy.Seen.end());
    EXPECT_EQ(report->Type, WM_SIP_DTMF);
    EXPECT_EQ(report->WParam, 35);
    spy.Seen.clear();

    Peer.SendTo(EnginePort(), test::InDialogRequest(EnginePort(), Peer.Port(), "BYE", "info-call", 7));
    EXPECT_EQ(FirstLine(Next()), "SIP/2.0 200 OK");
    // The BYE's log comes once the engine has released the call.
    ASSERT_TRUE(PumpUntil([&] { return Log->HasAfter("bye", "log"); }));
    EXPECT_FALSE(Log->ByeFoundSpeaker) << "the speaker is dropped before OnBye";
    EXPECT_EQ(Log->Reports(), (std::vector<std::string>{"invite", "inviteok", "dtmf #", "bye"}));

    spy.Seen.clear();
    test::Drain();
    call.reset();
    Log->LastCall.reset();
    EXPECT_TRUE(weak.expired()) << "the call stayed listed or an event kept it";
}

TEST_F(SipClientTest, InBandDtmfPlaysTheKeysToneWithoutItsHeader)
{
    Activate();
    const ISipCallPtr call = Client->AddCall(Account, "200", 0, 0);
    Next();
    struct TCase {
        const char* Digit;
        int32_t Sound;  // 0: nothing plays
    };
    for (const TCase& c : {TCase{"#", 12}, TCase{"5", 5}, TCase{"0", 10}, TCase{"A", 0}, TCase{"", 0}}) {
        SCOPED_TRACE(c.Digit);
        call->PlayWavFile(nullptr);
        Client->SendDtmf(call, c.Digit);
        const IWavFilePtr clip = call->GetWavFile();
        if (!c.Sound) {
            EXPECT_EQ(clip, nullptr);
            continue;
        }
        ASSERT_NE(clip, nullptr);
        const std::vector<uint8_t> image = SoundResource(c.Sound);
        constexpr size_t kHeader = 44;  // a canonical PCM WAV header
        ASSERT_EQ(size_t(clip->GetSize()), image.size() - kHeader);
        std::vector<uint8_t> played(image.size() - kHeader);
        ASSERT_EQ(clip->Read(played.data(), int32_t(played.size())), int32_t(played.size()));
        EXPECT_TRUE(std::equal(played.begin(), played.end(), image.begin() + kHeader)) << "the samples, from the first";
    }
    Client->EndCall(call);
}

// The end of a call carries the final response that ended it, as it stood when the call
// ended: a later change of the call's reason does not reach the event. OnCallEnded follows
// OnBye.
TEST_F(SipClientTest, TheEndOfACallCarriesItsFinalResponse)
{
    Activate();
    std::vector<std::pair<ISipCallPtr, TFinalResponse>> ended;
    Client->OnCallEnded = [&](QObject*, const ISipCallPtr& Call, const TFinalResponse& Response) {
        EXPECT_TRUE(Log->Has("bye")) << "after OnBye";
        ended.emplace_back(Call, Response);
    };
    struct TCase {
        const char* StatusLine;
        int32_t Code;
        const char* Reason;
    };
    for (const TCase& c : {TCase{"486 Busy Here", 486, "Busy Here"}, TCase{"603 decline now", 603, "decline now"},
                           TCase{"499 Unheard\x01Of", 499, "Unheard Of"}, TCase{"404", 404, ""}}) {
        SCOPED_TRACE(c.StatusLine);
        Log->Events.clear();
        ended.clear();
        const ISipCallPtr call = Client->AddCall(Account, "200", 0, 0);
        Peer.SendTo(EnginePort(), Reply(Next(), c.StatusLine));
        EXPECT_TRUE(StartsWithFolded(FirstLine(Next()), "ACK "));
        ASSERT_TRUE(PumpUntil([&] { return call->GetState() == csInactive; }));
        call->SetReason("200");  // what a later answer might leave; the event is told already
        ASSERT_TRUE(PumpUntil([&] { return !ended.empty(); }));
        EXPECT_EQ(ended.front().first, call);
        EXPECT_EQ(ended.front().second.Code, c.Code);
        EXPECT_EQ(ended.front().second.Reason, c.Reason);
    }

    // Ended by the far end's BYE: no response ended it.
    Log->Events.clear();
    ended.clear();
    const ISipCallPtr call = Ring("bye-call");
    Client->AnswerCall(call);
    EXPECT_EQ(FirstLine(Next()), "SIP/2.0 200 OK");
    Peer.SendTo(EnginePort(), test::InDialogRequest(EnginePort(), Peer.Port(), "BYE", "bye-call", 7));
    EXPECT_EQ(FirstLine(Next()), "SIP/2.0 200 OK");
    ASSERT_TRUE(PumpUntil([&] { return !ended.empty(); }));
    EXPECT_EQ(ended.front().second.Code, 0);
    EXPECT_EQ(ended.front().second.Reason, "");

    // Refused here: raised before SendBusy returns, with the call's reason then.
    ended.clear();
    Client->SendBusy(Ring("busy-call"));
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended.front().second.Code, 0);
}

// The reason kept on a call as the event reads it: a three-digit status, or none.
TEST(SipClientFinalResponse, ReadsTheStatusTheCallKept)
{
    struct TCase {
        const char* Reason;
        const char* Phrase;
        int32_t Code;
        const char* Expected;
    };
    for (const TCase& c : {TCase{"486", "Busy Here", 486, "Busy Here"}, TCase{"408", "", 408, ""}, TCase{"", "", 0, ""},
                           TCase{"2x0", "Odd", 0, ""}, TCase{"4860", "Long", 0, ""}}) {
        SCOPED_TRACE(c.Reason);
        TCall call(test::MakeTestAccount(), "", nullptr);
        call.SetReason(c.Reason);
        call.SetReasonPhrase(c.Phrase);
        const TFinalResponse response = FinalResponseOf(call);
        EXPECT_EQ(response.Code, c.Code);
        EXPECT_EQ(response.Reason, c.Expected);
    }
}

// Each send may name its DTMF method; the client's own stays the default of the others.
TEST_F(SipClientTest, TheDtmfMethodIsChosenPerSend)
{
    Activate();
    Client->SetDtmfMethod(dtmfRFC2833);
    const ISipCallPtr call = Ring("keys-call");
    Client->AnswerCall(call);
    EXPECT_EQ(FirstLine(Next()), "SIP/2.0 200 OK");

    Client->SendDtmf(call, "7", dtmfSipInfo);
    const std::string info = Next();
    EXPECT_TRUE(StartsWithFolded(FirstLine(info), "INFO ")) << info;
    EXPECT_NE(info.find("Signal=7"), std::string::npos) << info;

    Client->SendDtmf(call, "#", dtmfInBand);
    EXPECT_NE(call->GetWavFile(), nullptr) << "the key's tone plays";
    EXPECT_EQ(Client->GetDtmfMethod(), dtmfRFC2833);

    // Without a method, the client's: RFC 2833 plays no tone.
    call->PlayWavFile(nullptr);
    Client->SendDtmf(call, "1");
    EXPECT_EQ(call->GetWavFile(), nullptr);
    Client->EndCall(call);
}

TEST_F(SipClientTest, TimeoutsAreCheckedEverySecondWhileActive)
{
    Activate();
    std::atomic<TDateTime> clock{NowDateTime()};
    test::FollowTestClock(*std::dynamic_pointer_cast<TSipEngine>(Client->GetSipEngine()), clock);

    Client->RegisterAccount(Account);
    Next();  // the REGISTER, left unanswered
    const ISipCallPtr call = Client->AddCall(Account, "200", 0, 0);
    Next();  // the INVITE, left unanswered
    clock = clock + SecondsToDateTime(121);
    ASSERT_TRUE(PumpUntil([&] { return Log->Has("regbye") && Log->Has("bye"); }, 4000));
    EXPECT_EQ(call->GetReason(), "408");

    // Inactive: the timer no longer drives the engine.
    Client->SetActive(false);
    test::Drain();
    EXPECT_TRUE(Log->AllOnAppThread);
}

TEST_F(SipClientTest, AnEventHandlersErrorGoesToOnExceptionAndTheLoopCarriesOn)
{
    Activate();
    std::vector<std::string> errors;
    Client->OnException = [&](QObject*, const std::string& Message) { errors.push_back(Message); };
    Client->OnRegistrationOk = [](QObject*, const ISipAccountPtr&) { throw Error("handler failed"); };
    Client->RegisterAccount(Account);
    Peer.SendTo(EnginePort(), Reply(Next(), "200 OK"));
    ASSERT_TRUE(PumpUntil([&] { return Log->Has("log"); }));
    EXPECT_EQ(errors, (std::vector<std::string>{"handler failed"}));
}

TEST_F(SipClientTest, ReportsForAGoneClientAreDroppedAndGiveTheirReferencesBack)
{
    Activate();
    const ISipEventHandlerPtr handler = Client->GetSipEngine()->GetEventHandler();
    std::weak_ptr<ISipAccount> weak = Account;
    handler->NotifyRegistrationOk(Account);  // still queued when the client goes
    Client.reset();
    handler->NotifyRegistrationBye(Account);  // after it went
    handler->NotifyLog("late");
    test::Drain();
    EXPECT_TRUE(Log->Events.empty());
    Account.reset();
    EXPECT_TRUE(weak.expired());
}

// The samples of the next RTP packet (A-law) that Peer receives; none after a while.
std::vector<int16_t> NextALawFrame(TSipPeer& Peer)
{
    const std::optional<std::string> packet = Peer.Receive(5000);
    if (!packet || packet->size() != 12 + kCodecFrameSamples || uint8_t((*packet)[1] & 0x7f) != 8)
        return {};
    IAudioCodecPtr codec;
    EXPECT_TRUE(CreateCodec(8, codec));
    std::vector<int16_t> frame(kCodecFrameSamples);
    codec->Decode(reinterpret_cast<const uint8_t*>(packet->data()) + 12, frame.data(), int32_t(kCodecFrameSamples));
    return frame;
}

// Two answered calls whose microphones play a 1 kHz tone; call A is muted. A conference
// from the client makes A send B's tone to A's far end, and a recorder from the client
// keeps B's side and saves it as a GSM WAV file that sox reads.
TEST_F(SipClientTest, ConferenceAndRecorderFromTheClientCarryTheCallsAudio)
{
    const std::string tone = test::ScratchPath("tone.wav");
    test::WriteBytes(tone, test::CallWav(test::Tone(1000, 8000, 8000)));
    const IAudioBackendPtr backend = GetAudioBackend();
    SetAudioBackend(std::make_shared<TFileAudioBackend>(tone, test::ScratchPath("heard.wav"), true));

    Activate();
    TSipPeer farEndA;  // where call A's audio goes
    const ISipCallPtr a = Ring("conf-a", farEndA.Port());
    const ISipCallPtr b = Ring("conf-b");
    ASSERT_TRUE(a && b && a != b);
    a->SetEnableAudioIn(false);
    Client->AnswerCall(a);
    EXPECT_EQ(FirstLine(Next()), "SIP/2.0 200 OK");
    Client->AnswerCall(b);
    EXPECT_EQ(FirstLine(Next()), "SIP/2.0 200 OK");

    // Alone, the muted call sends near silence.
    for (int i = 0; i < 5; ++i) {
        const std::vector<int16_t> frame = NextALawFrame(farEndA);
        ASSERT_FALSE(frame.empty());
        EXPECT_LT(test::Rms(frame, 0, frame.size()), 100);
    }

    const ISipConferencePtr conference = Client->CreateConference();
    EXPECT_NE(conference, Client->CreateConference()) << "each conference is new";
    a->SetConference(conference);
    b->SetConference(conference);
    std::vector<int16_t> heard;
    for (int i = 0; i < 500 && heard.empty(); ++i) {
        const std::vector<int16_t> frame = NextALawFrame(farEndA);
        ASSERT_FALSE(frame.empty()) << "call A stopped sending";
        if (test::Rms(frame, 0, frame.size()) > 2000)
            heard = frame;
    }
    ASSERT_FALSE(heard.empty()) << "B's tone never reached A's far end";
    EXPECT_NEAR(test::ToneFrequency(heard, 0, heard.size(), 8000), 1000, 100);

    const ISipRecorderPtr recorder = Client->CreateRecorder();
    ASSERT_NE(recorder, nullptr);
    b->SetRecorder(recorder);
    auto& recording = dynamic_cast<TSipRecorder&>(*recorder);
    ASSERT_TRUE(test::WaitUntil([&] { return recording.GetRecording().size() >= 8000; }, std::chrono::seconds(30)));
    b->SetRecorder(nullptr);
    const std::string saved = test::ScratchPath("call.wav");
    recorder->SaveToFile(saved);

    const std::vector<uint8_t> file = test::ReadBytes(saved);
    ASSERT_GE(file.size(), 48u + 25 * 65) << "a second at least";
    EXPECT_EQ((file.size() - 48) % 65, 0u);
    EXPECT_EQ(test::SoxInfo("-e", saved), "GSM");
    EXPECT_EQ(test::SoxInfo("-r", saved), "8000");
    const std::string pcm = test::ScratchPath("call.raw");
    test::Sox("'" + saved + "' -t raw -e signed -b 16 '" + pcm + "'");
    const std::vector<uint8_t> bytes = test::ReadBytes(pcm);
    const std::vector<int16_t> samples = test::Samples(bytes.data(), bytes.size());
    ASSERT_GE(samples.size(), 8000u);
    EXPECT_NEAR(test::ToneFrequency(samples, 1000, 7000, 8000), 1000, 20);
    EXPECT_GT(test::Rms(samples, 1000, 7000), 2000);

    Client->EndCall(a);
    Client->EndCall(b);
    SetAudioBackend(backend);
}

// A back end without any device, as on a machine without a sound card.
class TNoDevices : public IAudioBackend {
public:
    std::string GetName() override { return "none"; }
    std::vector<std::string> GetCaptureDevices() override { return {}; }
    std::vector<std::string> GetPlaybackDevices() override { return {}; }
    std::unique_ptr<IWaveIn> OpenWaveIn(int32_t, uint32_t) override { throw Error(kErrNoDriver); }
    std::unique_ptr<IWaveOut> OpenWaveOut(int32_t, uint32_t) override { throw Error(kErrNoDriver); }
};

TEST_F(SipClientTest, DeviceListsHoldTheDevicesPresentWhenMade)
{
    const IAudioBackendPtr backend = GetAudioBackend();
    const IWaveInDeviceListPtr in = Client->GetWaveInDeviceList();
    const IWaveOutDeviceListPtr out = Client->GetWaveOutDeviceList();
    ASSERT_EQ(in->GetCount(), int32_t(backend->GetCaptureDevices().size()));
    ASSERT_EQ(out->GetCount(), int32_t(backend->GetPlaybackDevices().size()));
    ASSERT_GT(in->GetCount(), 0);
    EXPECT_EQ(in->GetDevice(0)->GetName(), backend->GetCaptureDevices()[0]);
    EXPECT_EQ(out->GetDevice(0)->GetName(), backend->GetPlaybackDevices()[0]);
    EXPECT_EQ(in->GetDevice(in->GetCount()), nullptr);
    EXPECT_EQ(in->GetDevice(-1), nullptr);

    SetAudioBackend(std::make_shared<TNoDevices>());
    EXPECT_EQ(Client->GetWaveInDeviceList()->GetCount(), 0);
    EXPECT_EQ(Client->GetWaveOutDeviceList()->GetCount(), 0);
    EXPECT_EQ(in->GetCount(), 1) << "a list made earlier keeps what it saw";
    SetAudioBackend(backend);
}

}  // namespace
}  // namespace quorel
