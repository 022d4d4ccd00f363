// The main window driven as a user would: registration, the dial pad, incoming calls on
// six lines, the call commands and what they send.
#include "windowtest.h"

#include <QStatusBar>

#include "media/audio_file.h"
#include "sip/sipmessage.h"

namespace quorel {
namespace {

using test::PumpUntil;
using test::Reply;
using test::WindowTest;

bool IsUnregister(const std::string& Register)
{
    return Register.find("Expires: 0\r\n") != std::string::npos;
}

std::string CallIdOf(const std::string& Message)
{
    return TSipMessage(Message).CallID;
}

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

// Hanging up and recording take every call that is being set up or is up: an outgoing call
// sent again with credentials after a challenge, and a call whose transfer was accepted but
// whose outcome has not come (the NOTIFY may be lost), which hanging up ends with a BYE.
TEST_F(WindowTest, HangUpAndRecordTakeAChallengedCallAndOneBeingTransferred)
{
    Start();
    AnswerRegister();
    Find<QLineEdit>("PhoneEdit")->setText("sip:200@127.0.0.1");
    Form->UpdateActions();
    Click("CallBtn");
    const auto invite = Next("INVITE");
    ASSERT_TRUE(invite);
    Peer.SendTo(SipPort, test::Challenge(*invite, "407"));
    ASSERT_TRUE(Next("ACK"));
    ASSERT_TRUE(Next("INVITE"));
    ASSERT_EQ(Form->GetLine(1)->GetState(), csAutConnecting);
    Form->UpdateActions();
    EXPECT_TRUE(Action("HangUpAction")->isEnabled());
    EXPECT_TRUE(Action("RecordAction")->isEnabled());

    Incoming("transfer-then-hang-up");
    ASSERT_TRUE(PumpUntil([&] { return Form->GetLine(2) != nullptr; }));
    Click("SBtn2");
    Click("CallBtn");
    ASSERT_TRUE(Next("SIP/2.0 200"));
    Peer.SendTo(SipPort, test::InDialogRequest(SipPort, Peer.Port(), "ACK", "transfer-then-hang-up", 5));
    Find<QLineEdit>("TransferEdit")->setText("300");
    Click("TransferBtn");
    const auto refer = Next("REFER");
    ASSERT_TRUE(refer);
    Peer.SendTo(SipPort, Reply(*refer, "202 Accepted"));
    ASSERT_EQ(Form->GetLine(2)->GetState(), csTransferring);
    Form->UpdateActions();
    EXPECT_TRUE(Action("HangUpAction")->isEnabled());
    EXPECT_TRUE(Action("RecordAction")->isEnabled());
    Click("HangUpBtn");
    const auto bye = Next("BYE");
    ASSERT_TRUE(bye);
    EXPECT_EQ(CallIdOf(*bye), "transfer-then-hang-up");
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

// Each "Online" makes a new account; the one before is un-registered first, so that
// "Offline" leaves nothing registered and nothing brings the window back online.
TEST_F(WindowTest, ASecondOnlineRetiresTheFirstAccountAndOfflineLeavesNoneRegistered)
{
    Start();
    const auto first = Next("REGISTER");
    ASSERT_TRUE(first);
    Peer.SendTo(SipPort, Reply(*first, "200 OK"));
    ASSERT_TRUE(PumpUntil([&] { return Form->GetConnected(); }));
    const ISipAccountPtr firstAccount = Form->Account;

    Action("OnlineMenu")->trigger();
    const auto unreg = Next("REGISTER");
    ASSERT_TRUE(unreg);
    EXPECT_TRUE(IsUnregister(*unreg)) << *unreg;
    EXPECT_EQ(CallIdOf(*unreg), CallIdOf(*first));
    const auto second = Next("REGISTER");
    ASSERT_TRUE(second);
    EXPECT_FALSE(IsUnregister(*second));
    EXPECT_NE(CallIdOf(*second), CallIdOf(*first));
    Peer.SendTo(SipPort, Reply(*unreg, "200 OK"));
    Peer.SendTo(SipPort, Reply(*second, "200 OK"));
    ASSERT_TRUE(PumpUntil([&] { return Form->GetConnected() && Form->Account != firstAccount; }));

    Action("OfflineMenu")->trigger();
    const auto last = Next("REGISTER");
    ASSERT_TRUE(last);
    EXPECT_TRUE(IsUnregister(*last));
    EXPECT_EQ(CallIdOf(*last), CallIdOf(*second));
    Peer.SendTo(SipPort, Reply(*last, "200 OK"));
    EXPECT_FALSE(Form->GetConnected());
    EXPECT_FALSE(Form->Account);
    EXPECT_FALSE(Next("REGISTER", 500));
    EXPECT_FALSE(Form->GetConnected());
    EXPECT_TRUE(Action("OfflineMenu")->isChecked());
}

// Why the account is offline is shown in the status bar and its tooltip, in the server's words.
TEST_F(WindowTest, ARefusedRegistrationShowsTheServersReason)
{
    struct TCase {
        const char* Name;
        bool ChallengeFirst;
    } cases[] = {{"refused at once", false}, {"refused after the credentials", true}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Start();
        auto reg = NextRegister();
        ASSERT_TRUE(reg);
        if (c.ChallengeFirst) {
            Peer.SendTo(SipPort, test::Challenge(*reg, "401"));
            reg = Next("REGISTER");
            ASSERT_TRUE(reg);
            ASSERT_NE(reg->find("Authorization: Digest"), std::string::npos) << *reg;
        }
        Peer.SendTo(SipPort, Reply(*reg, "403 Forbidden"));
        ASSERT_TRUE(PumpUntil([&] { return Form->GetStatusText() != "Offline"; }))
            << Form->GetStatusText().toStdString();
        EXPECT_EQ(Form->GetStatusText().toStdString(), "Offline: 403 Forbidden");
        EXPECT_TRUE(Find<QStatusBar>("StatusBar1")->toolTip().contains("403 Forbidden"));
        EXPECT_FALSE(Form->GetConnected());
        EXPECT_FALSE(Action("CallAction")->isEnabled());
        EXPECT_TRUE(Dialogs->Shown.empty());  // the status bar tells, no box
        Form->close();
        Form.reset();
    }
}

// A link is dialled once: when the account registers, or never, with the reason given.
TEST_F(WindowTest, ALinkIsDialledOnceOrDroppedWithTheReason)
{
    Start();
    const auto reg = Next("REGISTER");
    ASSERT_TRUE(reg);
    // Given while registering: dialled when the registration succeeds.
    Form->Dial("sip:300@127.0.0.1");
    EXPECT_FALSE(Next("INVITE", 300));
    Peer.SendTo(SipPort, Reply(*reg, "200 OK"));
    const auto invite = Next("INVITE");
    ASSERT_TRUE(invite);
    EXPECT_EQ(invite->rfind("INVITE sip:300@", 0), 0u) << *invite;
    Peer.SendTo(SipPort, Reply(*invite, "486 Busy Here"));
    ASSERT_TRUE(PumpUntil([&] { return LinesInUse() == 0; }));

    // Given while the line rings: not dialled, and not later either.
    Incoming("ringing");
    ASSERT_TRUE(PumpUntil([&] { return Form->GetLine(1) != nullptr; }));
    Form->Dial("sip:400@127.0.0.1");
    ASSERT_EQ(Dialogs->Shown.size(), 1u);
    EXPECT_EQ(Dialogs->Shown[0].Text.toStdString(), "sip:400@127.0.0.1 was not dialled: line 1 is in use.");
    Click("HangUpBtn");
    ASSERT_TRUE(PumpUntil([&] { return LinesInUse() == 0; }));
    Action("OnlineMenu")->trigger();  // a new registration
    auto again = NextRegister();
    ASSERT_TRUE(again);
    Peer.SendTo(SipPort, Reply(*again, "200 OK"));
    ASSERT_TRUE(PumpUntil([&] { return Form->GetConnected(); }));
    EXPECT_FALSE(Next("INVITE", 500));

    // Given while the registration fails: dropped with the server's reason.
    Action("OnlineMenu")->trigger();
    again = NextRegister();
    ASSERT_TRUE(again);
    Form->Dial("sip:500@127.0.0.1");
    Peer.SendTo(SipPort, Reply(*again, "403 Forbidden"));
    ASSERT_TRUE(PumpUntil([&] { return Dialogs->Shown.size() == 2; }));
    EXPECT_EQ(Dialogs->Shown[1].Text.toStdString(),
              "sip:500@127.0.0.1 was not dialled: not registered: 403 Forbidden.");
    EXPECT_FALSE(Next("INVITE", 300));
}

// The SIP port is held by another program at start: the window stays offline and says so,
// and "Online" tries again once the port is free.
TEST_F(WindowTest, ATakenSipPortLeavesTheWindowOfflineUntilOnlineFindsItFree)
{
    auto holder = std::make_unique<test::TSipPeer>("0.0.0.0", SipPort);
    Start();
    ASSERT_EQ(Dialogs->Shown.size(), 1u);
    EXPECT_EQ(Dialogs->Shown[0].Icon, QMessageBox::Critical);
    const QString port = QString::number(SipPort);
    EXPECT_TRUE(Dialogs->Shown[0].Text.contains(port)) << Dialogs->Shown[0].Text.toStdString();
    EXPECT_TRUE(Form->GetStatusText().startsWith("Offline: ")) << Form->GetStatusText().toStdString();
    EXPECT_TRUE(Form->GetStatusText().contains(port));
    EXPECT_FALSE(Form->SipClient().GetActive());
    EXPECT_FALSE(Form->Account);

    // Still taken: the same error again.
    Action("OnlineMenu")->trigger();
    ASSERT_EQ(Dialogs->Shown.size(), 2u);
    EXPECT_FALSE(Form->SipClient().GetActive());

    holder.reset();
    Action("OnlineMenu")->trigger();
    EXPECT_EQ(Dialogs->Shown.size(), 2u);
    EXPECT_TRUE(Form->SipClient().GetActive());
    AnswerRegister();
    EXPECT_EQ(Form->GetStatusText().toStdString(), "sip:alice@127.0.0.1");
}

// Sound devices that cannot be opened: the call goes on (its audio flows, as silence) and
// the status bar names each device and why it failed, until the call ends.
TEST_F(WindowTest, DevicesThatFailToOpenAreNamedAndTheCallStillSends)
{
    struct TBackendBack {
        ~TBackendBack() { SetAudioBackend(nullptr); }  // the environment's again
    } back;
    SetAudioBackend(
        std::make_shared<TFileAudioBackend>(Dir / "no-such-capture.wav", Dir / "no-such-folder/out.wav", true));
    Start();
    AnswerRegister();
    test::TSipPeer rtp;
    Peer.SendTo(SipPort, test::IncomingInvite(SipPort, Peer.Port(), "no-devices", "0 101", "127.0.0.1", rtp.Port()));
    ASSERT_TRUE(PumpUntil([&] { return Form->GetLine(1) != nullptr; }));
    Click("CallBtn");
    ASSERT_TRUE(Next("SIP/2.0 200"));
    ASSERT_TRUE(PumpUntil([&] { return Form->GetStatusText().contains("Speaker"); }));
    const QString text = Form->GetStatusText();
    EXPECT_TRUE(text.startsWith("sip:alice@127.0.0.1 - Line 1: ")) << text.toStdString();
    EXPECT_TRUE(text.contains("Line 1: Microphone \"Default\" failed: ")) << text.toStdString();
    EXPECT_TRUE(text.contains("no-such-capture.wav")) << text.toStdString();
    EXPECT_TRUE(text.contains("Line 1: Speaker \"Default\" failed: Cannot create file")) << text.toStdString();
    EXPECT_TRUE(Find<QStatusBar>("StatusBar1")->toolTip().contains("Microphone \"Default\" failed"));
    // Audio packets still leave, so the far end hears the line and the keys.
    EXPECT_TRUE(rtp.Receive(2000));

    Peer.SendTo(SipPort, test::InDialogRequest(SipPort, Peer.Port(), "BYE", "no-devices", 7));
    ASSERT_TRUE(PumpUntil([&] { return Form->GetLine(1) == nullptr; }));
    EXPECT_EQ(Form->GetStatusText().toStdString(), "sip:alice@127.0.0.1");
}

// Cancelling the file dialog of a recording asks before the recording is thrown away.
TEST_F(WindowTest, CancellingTheSaveOfARecordingAsksBeforeDiscardingIt)
{
    Start();
    AnswerRegister();
    AnswerIncoming("record-me");
    Click("RecordBtn");
    ASSERT_TRUE(Form->GetRecorder());
    Dialogs->NextFileName = "";
    Dialogs->ConfirmAnswer = false;
    Click("RecordBtn");
    ASSERT_EQ(Dialogs->Shown.size(), 1u);
    EXPECT_EQ(Dialogs->Shown[0].Title, "Save Audio File");
    EXPECT_EQ(Dialogs->Shown[0].Text, "The recording has not been saved. Do you want to discard it?");
    EXPECT_TRUE(Form->GetRecorder());  // kept for another try
    EXPECT_EQ(Find<QPushButton>("RecordBtn")->text(), "Save Audio File");

    Dialogs->ConfirmAnswer = true;
    Click("RecordBtn");
    EXPECT_EQ(Dialogs->Shown.size(), 2u);
    EXPECT_FALSE(Form->GetRecorder());
    EXPECT_EQ(Find<QPushButton>("RecordBtn")->text(), "Record");
}

}  // namespace
}  // namespace quorel
