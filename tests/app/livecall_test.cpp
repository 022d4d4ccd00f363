// The window on a real line: Kamailio as proxy and registrar, baresip as the phones of bob
// and carol, and the window as alice, driven only through its buttons.
#include "interop/calls/calllab.h"
#include "windowtest.h"

namespace quorel {
namespace {

using namespace std::chrono_literals;
using test::PumpUntil;

constexpr int kLabWaitMs = 30000;  // sanitizer builds are slow; a passing run never waits this long

class LiveCallTest : public test::WindowTest {
protected:
    void StartAsAlice()
    {
        StartOn(Proxy.Server(), "alice", "alice-secret");
        ASSERT_TRUE(PumpUntil([&] { return Form->GetConnected(); }, kLabWaitMs)) << Proxy.Log();
    }
    // Waits with the window's event loop running until the phone has reported Type.
    static bool Heard(lab::TBaresip& Phone, const std::string& Type, size_t Count = 1)
    {
        return PumpUntil([&] { return Seen(Phone, Type) >= Count; }, kLabWaitMs);
    }
    static size_t Seen(lab::TBaresip& Phone, const std::string& Type)
    {
        Phone.WaitEvent(Type, 0ms);  // takes in what is pending
        size_t n = 0;
        for (const auto& event : Phone.Events())
            n += event.find("\"type\":\"" + Type + "\"") != std::string::npos ? 1 : 0;
        return n;
    }
    bool LineIn(int Line, TCallState State)
    {
        return PumpUntil([&] { return Form->GetLine(Line) && Form->GetLine(Line)->GetState() == State; }, kLabWaitMs);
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

}  // namespace
}  // namespace quorel
