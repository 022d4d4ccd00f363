// The window on a real line: Kamailio as proxy and registrar, baresip as the phones of bob
// and carol, and the window as alice, driven only through its buttons.
#include <QStatusBar>

#include <atomic>

#include "clips/recorder.h"
#include "interop/calls/calllab.h"
#include "interop/lossyrelay.h"
#include "sip/sip.h"
#include "support/audio.h"
#include "windowtest.h"

namespace quorel {
namespace {

using namespace std::chrono_literals;
using test::PumpUntil;

constexpr int kLabWaitMs = 30000;  // sanitizer builds are slow; a passing run never waits this long

size_t Seen(lab::TBaresip& Phone, const std::string& Type)
{
    Phone.WaitEvent(Type, 0ms);  // takes in what is pending
    size_t n = 0;
    for (const auto& event : Phone.Events())
        n += event.find("\"type\":\"" + Type + "\"") != std::string::npos ? 1 : 0;
    return n;
}

// Waits with the window's event loop running until the phone has reported Type.
bool Heard(lab::TBaresip& Phone, const std::string& Type, size_t Count = 1)
{
    return PumpUntil([&] { return Seen(Phone, Type) >= Count; }, kLabWaitMs);
}

// The window as alice on the lab's proxy, reached at Server.
class LiveWindowTest : public test::WindowTest {
protected:
    void StartAsAlice(const std::string& Server)
    {
        StartOn(Server, "alice", "alice-secret");
        ASSERT_TRUE(PumpUntil([&] { return Form->GetConnected(); }, kLabWaitMs));
    }
    bool LineIn(int Line, TCallState State)
    {
        return PumpUntil([&] { return Form->GetLine(Line) && Form->GetLine(Line)->GetState() == State; }, kLabWaitMs);
    }

    // Calls Number from the selected line and waits until the call is up.
    void CallFromWindow(const std::string& Number, int Line, lab::TBaresip& Far)
    {
        Find<QLineEdit>("PhoneEdit")->setText(QString::fromStdString(Number));
        Click("CallBtn");
        ASSERT_TRUE(Heard(Far, "CALL_ESTABLISHED")) << Far.Log();
        ASSERT_TRUE(LineIn(Line, csActive));
    }
    // Records on the selected line until the recording holds Seconds of audio.
    void RecordFor(int Seconds)
    {
        Click("RecordBtn");
        ASSERT_TRUE(Form->GetRecorder());
        auto* recorder = dynamic_cast<TSipRecorder*>(Form->GetRecorder().get());
        ASSERT_TRUE(recorder);
        ASSERT_TRUE(PumpUntil([&] { return recorder->GetRecording().size() >= size_t(Seconds) * 8000; }, kLabWaitMs));
    }
};

class LiveCallTest : public LiveWindowTest {
protected:
    void StartAsAlice() { LiveWindowTest::StartAsAlice(Proxy.Server()); }
    // The samples of a saved recording as sox decodes it.
    std::vector<int16_t> ReadBack(const std::string& Wav)
    {
        const std::string raw = Dir / "readback.raw";
        test::Sox("'" + Wav + "' -t raw -e signed -b 16 -r 8000 '" + raw + "'");
        const auto bytes = test::ReadBytes(raw);
        return test::Samples(bytes.data(), bytes.size());
    }

    lab::TProxy Proxy;
};

TEST_F(LiveCallTest, CallHoldResumeDigitRefusedTransferAndHangUp)
{
    lab::TBaresip bob(Proxy, "bob", "bob-secret");
    StartAsAlice();
    QTest::keyClicks(Find<QLineEdit>("PhoneEdit"), "bob");
    Click("CallBtn");
    ASSERT_TRUE(Heard(bob, "CALL_ESTABLISHED")) << bob.Log();
    ASSERT_TRUE(LineIn(1, csActive));

    Click("HoldBtn");
    ASSERT_TRUE(LineIn(1, csHold)) << bob.Log();
    ASSERT_TRUE(PumpUntil([&] { return Action("HoldAction")->text() == "Unhold"; }));
    Click("HoldBtn");
    ASSERT_TRUE(LineIn(1, csActive)) << bob.Log();

    // On an active call a key is a digit for bob, not a character of the number.
    Click("KeyBtn5");
    ASSERT_TRUE(Heard(bob, "CALL_DTMF_START")) << bob.Log();
    EXPECT_NE(bob.WaitEvent("CALL_DTMF_START", 0ms).find("\"param\":\"5\""), std::string::npos);
    EXPECT_EQ(Find<QLineEdit>("PhoneEdit")->text(), "bob");

    Click("TransferBtn");
    ASSERT_FALSE(Dialogs->Shown.empty());
    EXPECT_EQ(Dialogs->Shown.back().Title, "Call Transfer");
    EXPECT_EQ(Form->GetLine(1)->GetState(), csActive);

    Click("HangUpBtn");
    ASSERT_TRUE(Heard(bob, "CALL_CLOSED")) << bob.Log();
    ASSERT_TRUE(PumpUntil([&] { return LinesInUse() == 0; }, kLabWaitMs));
}

TEST_F(LiveCallTest, TwoCallersRingOnTwoLinesAndTheChosenLineHasTheAudio)
{
    lab::TBaresip bob(Proxy, "bob", "bob-secret");
    lab::TBaresip carol(Proxy, "carol", "carol-secret");
    StartAsAlice();
    bob.Command("dial", "sip:alice@127.0.0.1");
    ASSERT_TRUE(LineIn(1, csRinging)) << bob.Log();
    carol.Command("dial", "sip:alice@127.0.0.1");
    ASSERT_TRUE(LineIn(2, csRinging)) << carol.Log();
    EXPECT_EQ(Form->GetLineIndex(), 1);

    // carol, on line 2, first; then bob on line 1. Each answer goes to the chosen line.
    Click("SBtn2");
    Click("CallBtn");
    ASSERT_TRUE(Heard(carol, "CALL_ESTABLISHED")) << carol.Log();
    ASSERT_TRUE(LineIn(2, csActive));
    EXPECT_EQ(Form->GetLine(1)->GetState(), csRinging);
    EXPECT_EQ(Seen(bob, "CALL_ESTABLISHED"), 0u);
    Click("SBtn1");
    Click("CallBtn");
    ASSERT_TRUE(Heard(bob, "CALL_ESTABLISHED")) << bob.Log();
    ASSERT_TRUE(LineIn(1, csActive));
    EXPECT_TRUE(Form->GetLine(1)->GetEnableAudioOut());
    EXPECT_FALSE(Form->GetLine(2)->GetEnableAudioOut());
    EXPECT_FALSE(Form->GetLine(2)->GetEnableAudioIn());
    Click("SBtn2");
    EXPECT_TRUE(Form->GetLine(2)->GetEnableAudioIn());
    EXPECT_FALSE(Form->GetLine(1)->GetEnableAudioIn());

    // The callers hang up: the side that did not start the calls ends them.
    carol.Command("hangup");
    ASSERT_TRUE(PumpUntil([&] { return !Form->GetLine(2); }, kLabWaitMs));
    EXPECT_EQ(Form->GetLine(1)->GetState(), csActive);
    bob.Command("hangup");
    ASSERT_TRUE(PumpUntil([&] { return LinesInUse() == 0; }, kLabWaitMs));
}

TEST_F(LiveCallTest, RecordingIsSavedWhereTheUserSaysAndReadsBackAsTheCall)
{
    lab::TBaresip bob(Proxy, "bob", "bob-secret");
    StartAsAlice();
    CallFromWindow("bob", 1, bob);
    RecordFor(2);
    EXPECT_EQ(Form->GetLine(1)->GetRecorder(), Form->GetRecorder());
    EXPECT_EQ(Find<QPushButton>("RecordBtn")->text(), "Save Audio File");

    // A place that cannot be written keeps the recording for another try.
    Dialogs->NextFileName = QString::fromStdString(Dir / "no-such-folder/call.wav");
    Click("RecordBtn");
    ASSERT_FALSE(Dialogs->Shown.empty());
    EXPECT_EQ(Dialogs->Shown.back().Icon, QMessageBox::Critical);
    ASSERT_TRUE(Form->GetRecorder());
    EXPECT_EQ(Form->GetLine(1)->GetRecorder(), nullptr);  // stopped all the same
    EXPECT_EQ(Find<QPushButton>("RecordBtn")->text(), "Save Audio File");

    const std::string wav = Dir / "call.wav";
    Dialogs->NextFileName = QString::fromStdString(wav);
    Click("RecordBtn");
    EXPECT_FALSE(Form->GetRecorder());
    EXPECT_EQ(Find<QPushButton>("RecordBtn")->text(), "Record");
    EXPECT_EQ(test::SoxInfo("-e", wav), "GSM");
    const auto samples = ReadBack(wav);
    ASSERT_GE(samples.size(), 12000u);
    // bob's 440 Hz as alice heard it (mixed with her silent microphone); measured by its
    // power, which a late or lost packet on a busy machine barely moves.
    const double tone = test::Power(samples, 4000, 8000, 440, 8000);
    EXPECT_GT(tone, 100 * test::Power(samples, 4000, 8000, 700, 8000));
    EXPECT_GT(tone, 100 * test::Power(samples, 4000, 8000, 1000, 8000));
    Click("HangUpBtn");
    ASSERT_TRUE(Heard(bob, "CALL_CLOSED")) << bob.Log();
}

TEST_F(LiveCallTest, ConferenceJoinsTwoActiveCallsSoEachFarEndHearsTheOther)
{
    lab::TBaresip bob(Proxy, "bob", "bob-secret", "auto", 440);
    lab::TBaresip carol(Proxy, "carol", "carol-secret", "auto", 1000);
    StartAsAlice();
    CallFromWindow("bob", 1, bob);
    Form->UpdateActions();
    EXPECT_FALSE(Action("ConferenceAction")->isEnabled());
    Click("SBtn2");
    CallFromWindow("carol", 2, carol);
    Form->UpdateActions();
    ASSERT_TRUE(Action("ConferenceAction")->isEnabled());

    Click("ConferenceBtn");
    ASSERT_TRUE(Form->GetConference());
    EXPECT_EQ(Find<QPushButton>("ConferenceBtn")->text(), "Stop Conf.");
    // Line 2 is not the chosen one, yet bob hears carol: the recording of line 1 holds what
    // goes to bob (carol) and what comes from him.
    Click("SBtn1");
    RecordFor(3);
    Dialogs->NextFileName = QString::fromStdString(Dir / "conference.wav");
    Click("RecordBtn");
    const auto samples = ReadBack(Dir / "conference.wav");
    ASSERT_GE(samples.size(), 20000u);
    const double bobSaid = test::Power(samples, 8000, 8000, 440, 8000);
    const double carolToBob = test::Power(samples, 8000, 8000, 1000, 8000);
    const double elsewhere = test::Power(samples, 8000, 8000, 700, 8000);
    EXPECT_GT(bobSaid, 100 * elsewhere) << bobSaid << " " << elsewhere;
    // As loud as bob, give or take: a muted line would leave only a trace of carol.
    EXPECT_GT(carolToBob, bobSaid / 10) << carolToBob << " " << bobSaid;

    Click("ConferenceBtn");
    EXPECT_FALSE(Form->GetConference());
    EXPECT_EQ(Find<QPushButton>("ConferenceBtn")->text(), "Conference");
    EXPECT_TRUE(Form->GetLine(1)->GetEnableAudioOut());
    EXPECT_FALSE(Form->GetLine(2)->GetEnableAudioOut());  // only the chosen line again
}

TEST_F(LiveCallTest, TheSeventhCallerHearsBusy)
{
    lab::TBaresip bob(Proxy, "bob", "bob-secret");
    StartAsAlice();
    for (int i = 1; i <= 6; ++i) {
        bob.Command("dial", "sip:alice@127.0.0.1");
        ASSERT_TRUE(LineIn(i, csRinging)) << bob.Log();
    }
    bob.Command("dial", "sip:alice@127.0.0.1");
    ASSERT_TRUE(Heard(bob, "CALL_CLOSED")) << bob.Log();
    EXPECT_NE(bob.WaitEvent("CALL_CLOSED", 0ms).find("486"), std::string::npos) << bob.WaitEvent("CALL_CLOSED", 0ms);
    EXPECT_EQ(LinesInUse(), 6);
}

// The registrar out of reach (the link to it drops everything both ways) and back: the
// window shows the account offline with the reason while it is away, then online with the
// same account, and both ways of calling work afterwards. The engine's time is moved by
// the test; the answers come over the real link.
class LiveOutageTest : public LiveWindowTest {
protected:
    void TearDown() override
    {
        LiveWindowTest::TearDown();  // the engine reads Ahead until it goes
        if (HasFailure())
            std::cerr << "proxy log:\n" << Proxy.LogTail();
    }
    // Runs the engine's clock Seconds ahead and lets it act on that.
    void Advance(int Seconds)
    {
        auto& engine = dynamic_cast<TSipEngine&>(*Form->SipClient().GetSipEngine());
        if (!FClockSet) {
            TSipEngineHooks hooks = engine.Hooks();
            hooks.ElapsedClock = [this] {
                return std::chrono::steady_clock::now() + std::chrono::seconds(Ahead.load());
            };
            engine.SetHooks(std::move(hooks));
            FClockSet = true;
        }
        Ahead += Seconds;
        engine.RunTimers();
        engine.CheckTimeouts();
    }

    std::atomic<int64_t> Ahead{0};
    bool FClockSet = false;
    lab::TLossyRelay Relay{"127.0.0.1", 0, {}, 1};
    lab::TProxy Proxy{lab::kCallUsers, &Relay};
};

TEST_F(LiveOutageTest, TheWindowFollowsItsAccountThroughAnOutageAndCallsAfterIt)
{
    lab::TBaresip bob(Proxy, "bob", "bob-secret");
    StartAsAlice(Relay.Server());
    const ISipAccountPtr account = Form->Account;
    ASSERT_TRUE(account);

    Relay.SetBlackHole(true);
    Advance(601);  // the refresh, unanswered
    for (int second = 0; second < 40 && Form->GetConnected(); ++second) {
        Advance(1);
        PumpUntil([&] { return !Form->GetConnected(); }, 50);
    }
    ASSERT_FALSE(Form->GetConnected());
    EXPECT_EQ(Form->Account, account);
    EXPECT_EQ(Form->GetStatusText().toStdString(), "Offline: no answer from " + Relay.Server());
    EXPECT_TRUE(Find<QStatusBar>("StatusBar1")->toolTip().contains("no answer from"));
    EXPECT_TRUE(Action("OfflineMenu")->isChecked());
    Form->UpdateActions();
    EXPECT_FALSE(Action("CallAction")->isEnabled());

    // Tried again while the link is down, then once it is back.
    Advance(60);
    Relay.SetBlackHole(false);
    for (int step = 0; step < 25 && !Form->GetConnected(); ++step) {
        Advance(30);
        PumpUntil([&] { return Form->GetConnected(); }, 2000);
    }
    ASSERT_TRUE(Form->GetConnected());
    EXPECT_EQ(Form->Account, account);
    EXPECT_EQ(Form->GetStatusText().toStdString(), "sip:alice@127.0.0.1");
    EXPECT_TRUE(Action("OnlineMenu")->isChecked());
    EXPECT_TRUE(Dialogs->Shown.empty()) << Dialogs->Shown.front().Text.toStdString();

    // bob's call rings and is answered; then alice calls bob.
    bob.Command("dial", "sip:alice@127.0.0.1");
    ASSERT_TRUE(LineIn(1, csRinging)) << bob.Log();
    Click("CallBtn");
    ASSERT_TRUE(Heard(bob, "CALL_ESTABLISHED")) << bob.Log();
    ASSERT_TRUE(LineIn(1, csActive));
    Click("HangUpBtn");
    ASSERT_TRUE(Heard(bob, "CALL_CLOSED")) << bob.Log();
    ASSERT_TRUE(PumpUntil([&] { return LinesInUse() == 0; }, kLabWaitMs));
    CallFromWindow("bob", 1, bob);
    Click("HangUpBtn");
    ASSERT_TRUE(Heard(bob, "CALL_CLOSED", 2)) << bob.Log();
}

}  // namespace
}  // namespace quorel
