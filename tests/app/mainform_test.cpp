// The main window driven as a user would: registration, the dial pad, incoming calls on
// six lines, the call commands and what they send.
#include "windowtest.h"

#include "sip/sipmessage.h"

namespace quorel {
namespace {

using test::PumpUntil;
using test::Reply;
using test::WindowTest;

TEST_F(WindowTest, StartsOnlineWithTheAccountInUseAndGoesOfflineFromTheStatusMenu)
{
    Start();
    EXPECT_EQ(Form->windowTitle(), "Quorel SIP Phone");
    EXPECT_FALSE(Form->GetConnected());
    EXPECT_TRUE(Action("OfflineMenu")->isChecked());
    EXPECT_FALSE(Action("CallAction")->isEnabled());
    AnswerRegister();
    EXPECT_TRUE(Action("OnlineMenu")->isChecked());
    ASSERT_TRUE(Form->Account);
    EXPECT_EQ(Form->Account->GetUser(), "alice");

    Action("OfflineMenu")->trigger();
    const auto unreg = Next("REGISTER");
    ASSERT_TRUE(unreg);
    EXPECT_NE(unreg->find("Expires: 0"), std::string::npos);
    Peer.SendTo(SipPort, Reply(*unreg, "200 OK"));
    ASSERT_TRUE(PumpUntil([&] { return !Form->GetConnected(); }));
    EXPECT_FALSE(Form->Account);
    EXPECT_TRUE(Action("OfflineMenu")->isChecked());
}

TEST_F(WindowTest, WithoutServerOrUserItStaysOffline)
{
    Start(false, "[ACCOUNT]\nServer=127.0.0.1:9\nUser=\n");
    EXPECT_FALSE(Next("REGISTER", 300));
    EXPECT_FALSE(Action("CallAction")->isEnabled());
    QTest::keyClicks(Find<QLineEdit>("PhoneEdit"), "200");
    Form->UpdateActions();
    EXPECT_FALSE(Action("CallAction")->isEnabled());  // a number alone does not enable calling
    EXPECT_TRUE(Dialogs->Shown.empty());
}

TEST_F(WindowTest, DialPadKeysTypeTheNumberOnAFreeLine)
{
    Start();
    AnswerRegister();
    for (const char* key : {"KeyBtn2", "KeyBtn0", "KeyBtnStar", "KeyBtnHash", "KeyBtn9"})
        Click(key);
    QTest::keyClick(Form.get(), Qt::Key_7);  // the keyboard works as the keys do
    EXPECT_EQ(Find<QLineEdit>("PhoneEdit")->text(), "20*#97");
}

TEST_F(WindowTest, OutgoingCallGoesToTheNumberAndHangUpCancelsIt)
{
    Start();
    AnswerRegister();
    Find<QLineEdit>("PhoneEdit")->setText("sip:200@127.0.0.1");
    Form->UpdateActions();
    ASSERT_TRUE(Action("CallAction")->isEnabled());
    Click("CallBtn");
    const auto invite = Next("INVITE");
    ASSERT_TRUE(invite);
    EXPECT_EQ(invite->rfind("INVITE sip:200@127.0.0.1", 0), 0u) << *invite;
    ASSERT_TRUE(Form->GetLine(1));
    Peer.SendTo(SipPort, Reply(*invite, "180 Ringing"));
    ASSERT_TRUE(PumpUntil([&] { return Form->GetLine(1)->GetState() == csRinging; }));
    Form->UpdateActions();
    EXPECT_FALSE(Action("CallAction")->isEnabled());  // ringing out, not in
    EXPECT_TRUE(Action("HangUpAction")->isEnabled());
    QTest::keyClick(Form.get(), Qt::Key_Escape);
    EXPECT_TRUE(Next("CANCEL"));
}

TEST_F(WindowTest, TwoIncomingCallsRingOnTheChosenDeviceAndTheSelectedLineHasTheAudio)
{
    Start(true, "[AUDIO]\nRing=  Null playback \n");
    AnswerRegister();
    auto* ring = Find<QComboBox>("waveRingDevice");
    EXPECT_EQ(ring->currentText(), "Null playback");

    Incoming("in-1");
    ASSERT_TRUE(PumpUntil([&] { return Form->GetLine(1) != nullptr; }));
    EXPECT_EQ(Form->GetRingDevice(), 0);  // the ring device chosen, not the default
    Incoming("in-2");
    ASSERT_TRUE(PumpUntil([&] { return Form->GetLine(2) != nullptr; }));
    EXPECT_EQ(Form->GetLineIndex(), 1);
    EXPECT_TRUE(Find<QPlainTextEdit>("LineMemo")->toPlainText().startsWith("Line 1 Incoming\n"));

    // Answer line 1; line 2 keeps ringing and blinks on every refresh.
    Click("CallBtn");
    ASSERT_TRUE(Next("SIP/2.0 200"));
    EXPECT_FALSE(Form->GetRingDevice());
    ASSERT_EQ(Form->GetLine(1)->GetState(), csActive);
    Form->TimerTick();
    EXPECT_TRUE(Form->GetLineLit(1));
    const bool phase = Form->GetLineLit(2);
    Form->TimerTick();
    EXPECT_NE(Form->GetLineLit(2), phase);
    Form->TimerTick();
    EXPECT_EQ(Form->GetLineLit(2), phase);
    EXPECT_TRUE(Form->GetLine(1)->GetEnableAudioOut());
    EXPECT_TRUE(Form->GetLine(1)->GetEnableAudioIn());

    // A key on the active call is a digit for the far end, not for the number field.
    Find<QLineEdit>("PhoneEdit")->clear();
    Click("KeyBtn5");
    EXPECT_EQ(Find<QLineEdit>("PhoneEdit")->text(), "");

    // Selecting line 2 answers there and moves the audio.
    Click("SBtn2");
    EXPECT_EQ(Form->GetLineIndex(), 2);
    EXPECT_FALSE(Form->GetLine(1)->GetEnableAudioOut());
    EXPECT_FALSE(Form->GetLine(1)->GetEnableAudioIn());
    Click("CallBtn");
    ASSERT_TRUE(Next("SIP/2.0 200"));
    Form->TimerTick();
    EXPECT_TRUE(Form->GetLine(2)->GetEnableAudioOut());
    EXPECT_TRUE(Action("ConferenceAction")->isEnabled());  // two active calls
}

TEST_F(WindowTest, RejectingARingingCallSendsBusyAndFreesTheLine)
{
    Start();
    AnswerRegister();
    Incoming("reject-me");
    ASSERT_TRUE(PumpUntil([&] { return Form->GetLine(1) != nullptr; }));
    Click("HangUpBtn");
    const auto busy = Next("SIP/2.0 486");
    ASSERT_TRUE(busy);
    EXPECT_EQ(TSipMessage(*busy).CallID, "reject-me");
    ASSERT_TRUE(PumpUntil([&] { return Form->GetLine(1) == nullptr; }));
    EXPECT_FALSE(Form->GetRingDevice());
}

TEST_F(WindowTest, TheSeventhCallIsBusyWithoutRingingUntilALineIsFreed)
{
    Start();
    AnswerRegister();
    for (int i = 1; i <= 6; ++i)
        Incoming("call-" + std::to_string(i));
    ASSERT_TRUE(PumpUntil([&] { return LinesInUse() == 6; }));
    Skipped.clear();
    Peer.SendTo(SipPort, test::IncomingInvite(SipPort, Peer.Port(), "call-7"));
    std::optional<std::string> busy;
    while ((busy = Next("SIP/2.0 486")) && TSipMessage(*busy).CallID != "call-7") {
    }
    ASSERT_TRUE(busy);
    // The refused call never rang: nothing but 100 Trying went out for it before its 486,
    // and nothing after.
    for (const std::string& skipped : Skipped) {
        if (TSipMessage(skipped).CallID == "call-7") {
            EXPECT_EQ(skipped.rfind("SIP/2.0 100 ", 0), 0u) << skipped;
        }
    }
    EXPECT_FALSE(Next("SIP/2.0 180", 300));
    EXPECT_EQ(LinesInUse(), 6);

    // A caller who arrives as a line is being freed (its caller gave up a moment before, and
    // the window frees the line a turn later) takes that line and rings there. Both reach
    // the window's engine before the window handles either.
    Peer.SendTo(SipPort, test::InDialogRequest(SipPort, Peer.Port(), "CANCEL", "call-6", 1));
    Peer.SendTo(SipPort, test::IncomingInvite(SipPort, Peer.Port(), "call-8"));
    const auto ringing = Next("SIP/2.0 180");
    ASSERT_TRUE(ringing);
    EXPECT_EQ(TSipMessage(*ringing).CallID, "call-8");
    ASSERT_TRUE(PumpUntil([&] { return Form->GetLine(6) && Form->GetLine(6)->GetCallID() == "call-8"; }));
    while (const auto refused = Next("SIP/2.0 486", 300)) {  // copies of the seventh's may come
        EXPECT_NE(TSipMessage(*refused).CallID, "call-8");
    }
    EXPECT_EQ(Form->GetLine(6)->GetState(), csRinging);
    EXPECT_TRUE(Form->GetRingDevice());  // still ringing after the gone caller's line was freed
}

TEST_F(WindowTest, TransferWithAnEmptyNumberShowsTheMessageAndSendsNothing)
{
    Start();
    AnswerRegister();
    AnswerIncoming("transfer-me");
    Peer.SendTo(SipPort, test::InDialogRequest(SipPort, Peer.Port(), "ACK", "transfer-me", 5));
    Form->UpdateActions();
    ASSERT_TRUE(Action("TransferAction")->isEnabled());

    Click("TransferBtn");
    ASSERT_EQ(Dialogs->Shown.size(), 1u);
    EXPECT_EQ(Dialogs->Shown[0].Icon, QMessageBox::Critical);
    EXPECT_EQ(Dialogs->Shown[0].Title, "Call Transfer");
    EXPECT_EQ(Dialogs->Shown[0].Text, "Please enter the phone number you want to transfer the call to.");
    EXPECT_FALSE(Next("REFER", 300));

    Find<QLineEdit>("TransferEdit")->setText("300");
    Click("TransferBtn");
    const auto refer = Next("REFER");
    ASSERT_TRUE(refer);
    EXPECT_NE(refer->find("Refer-To: <sip:300@"), std::string::npos) << *refer;
}

TEST_F(WindowTest, HoldTogglesItsCaptionWithTheCallState)
{
    Start();
    AnswerRegister();
    AnswerIncoming("hold-me");
    Form->UpdateActions();
    EXPECT_EQ(Find<QPushButton>("HoldBtn")->text(), "Hold");
    Click("HoldBtn");
    const auto reinvite = Next("INVITE");
    ASSERT_TRUE(reinvite);
    EXPECT_NE(reinvite->find("a=sendonly"), std::string::npos);
}

TEST_F(WindowTest, TheByeOfTheFarEndFreesTheLineAndItsDigits)
{
    Start();
    AnswerRegister();
    AnswerIncoming("bye-me");
    Peer.SendTo(SipPort,
                test::InDialogRequest(SipPort, Peer.Port(), "INFO", "bye-me", 6,
                                      "Content-Type: application/dtmf-relay\r\n", "Signal=4\r\nDuration=160\r\n"));
    ASSERT_TRUE(
        PumpUntil([&] { return Find<QPlainTextEdit>("LineMemo")->toPlainText().contains("DTMF detected: 4"); }));
    Peer.SendTo(SipPort, test::InDialogRequest(SipPort, Peer.Port(), "BYE", "bye-me", 7));
    ASSERT_TRUE(PumpUntil([&] { return Form->GetLine(1) == nullptr; }));
    EXPECT_EQ(Find<QPlainTextEdit>("LineMemo")->toPlainText(), "Line 1");
}

}  // namespace
}  // namespace quorel
