// The accounts page and the account dialog: what each command leaves in the settings file
// and whom the phone registers afterwards; the audio page's device lists.
#include "windowtest.h"

#include "app/settings/passwordcipher.h"

namespace quorel {
namespace {

using test::PumpUntil;
using test::ReadFile;
using test::Reply;
using test::WindowTest;

// Builds one saved-account section, numbered I, as settings-file text, writing every key even when
// empty; Saved(2, "b.example", "ben", "pb", "stun.b", "proxy.b") gives
// "[ACCOUNT2]\nServer=b.example\nUser=ben\nPassword=pb\nSTUN=stun.b\nProxy=proxy.b\n". Password
// goes in as given, so the tests can feed both plain and sealed passwords.
std::string Saved(int I, const char* Server, const char* User, const char* Password, const char* Stun,
                  const char* Proxy)
{
    return "[ACCOUNT" + std::to_string(I) + "]\nServer=" + Server + "\nUser=" + User + "\nPassword=" + Password +
           "\nSTUN=" + Stun + "\nProxy=" + Proxy + "\n";
}

// Fixture over WindowTest that adds the three-account start and reads the account list the way the
// user sees it.
class AccountsTest : public WindowTest {
protected:
    // Three saved accounts; the first is the account in use, served by the peer.
    void StartWithThree()
    {
        // The server names the peer's loopback port, so REGISTERs for the accounts served there
        // reach the test's peer, where AnswerRegister and Next can see them.
        const std::string server = "127.0.0.1:" + std::to_string(Peer.Port());
        // The in-use [ACCOUNT] section repeats ACCOUNT1's values, and Count=3 gives the number of
        // saved sections. Carol shares alice's server, so the list has to tell accounts apart by
        // more than their domain.
        Start(false, "[ACCOUNT]\nServer=" + server + "\nUser=alice\nPassword=pa\nCount=3\n" +
                         Saved(1, server.c_str(), "alice", "pa", "", "") +
                         Saved(2, "b.example", "ben", "pb", "stun.b", "proxy.b") +
                         Saved(3, server.c_str(), "carol", "pc", "", "127.0.0.1"));
        // Answers the first REGISTER, so the window is registered as alice before a test acts;
        // later REGISTERs are read with Next.
        AnswerRegister();
    }
    QTreeWidget* List() { return Find<QTreeWidget>("AccountList"); }
    // Sets only the current item; the tests then call Form->UpdateActions so the actions' enabled
    // states follow the selection.
    void SelectRow(int Row) { List()->setCurrentItem(List()->topLevelItem(Row)); }
    QStringList Rows()
    {
        QStringList rows;
        for (int i = 0; i < List()->topLevelItemCount(); ++i)
            rows << List()->topLevelItem(i)->text(0) + " " + List()->topLevelItem(i)->text(1);
        return rows;
    }
};

TEST_F(AccountsTest, TheAccountInUseIsListedOnceAndFirst)
{
    StartWithThree();
    const QString server = QString("127.0.0.1:%1").arg(Peer.Port());
    // Three rows for four sections: the account in use matches ACCOUNT1, is shown once and comes
    // first.
    EXPECT_EQ(Rows(), (QStringList{server + " alice", "b.example ben", server + " carol"}));
    EXPECT_EQ(List()->headerItem()->text(0), "Domain");
    EXPECT_EQ(List()->headerItem()->text(1), "User name");
    EXPECT_FALSE(Action("RegisterAction")->isEnabled());  // nothing selected
    SelectRow(0);
    Form->UpdateActions();
    EXPECT_FALSE(Action("RegisterAction")->isEnabled());  // already in use
    EXPECT_TRUE(Action("EditAction")->isEnabled());
}

TEST_F(AccountsTest, PlainPasswordsAreReadAndWrittenBackProtected)
{
    StartWithThree();
    EXPECT_EQ(Form->PasswordEditText, "pa");
    // The file as the window rewrote it at start: no plain password may be left in it, yet
    // ReadSaved still gives "pb" back, so the sealed text decodes.
    const std::string text = ReadFile(File);
    for (const char* plain : {"Password=pa", "Password=pb", "Password=pc"})
        EXPECT_EQ(text.find(plain), std::string::npos) << plain;
    EXPECT_EQ(Form->Settings().ReadSaved(2).Password, "pb");
}

TEST_F(AccountsTest, RemovingTheSecondOfThreeKeepsTheFirstAndThird)
{
    StartWithThree();
    SelectRow(1);
    Form->UpdateActions();
    // Remove asks first; Dialogs records the question, and because the count then drops, the
    // recorded answer let the removal go ahead.
    Click("RemoveBtn");
    ASSERT_EQ(Dialogs->Shown.size(), 1u);
    EXPECT_EQ(Dialogs->Shown[0].Title, "Confirm");
    EXPECT_EQ(Dialogs->Shown[0].Text, "Do you want to remove account ben@b.example ?");
    auto& s = Form->Settings();
    // Carol moves up from ACCOUNT3 to ACCOUNT2 and the third section is erased, so the saved
    // sections stay numbered 1 to Count with no gap.
    EXPECT_EQ(s.SavedCount(), 2);
    const std::string server = "127.0.0.1:" + std::to_string(Peer.Port());
    EXPECT_EQ(s.ReadSaved(1), (TAccountInfo{server, "alice", "pa", "", ""}));
    EXPECT_EQ(s.ReadSaved(2), (TAccountInfo{server, "carol", "pc", "", "127.0.0.1"}));
    EXPECT_FALSE(s.Ini().SectionExists("ACCOUNT3"));
    EXPECT_EQ(Rows().size(), 2);
    // alice goes online again: the account made for her before is un-registered first,
    // so that none keeps refreshing behind the window's back.
    const auto unreg = Next("REGISTER");
    ASSERT_TRUE(unreg);
    EXPECT_NE(unreg->find("Expires: 0\r\n"), std::string::npos) << *unreg;
    // The REGISTER after the one with Expires: 0 must be a fresh one for alice.
    const auto reg = Next("REGISTER");
    ASSERT_TRUE(reg);
    EXPECT_NE(reg->find("From: <sip:alice@"), std::string::npos) << *reg;
    EXPECT_EQ(reg->find("Expires: 0\r\n"), std::string::npos) << *reg;
}

TEST_F(AccountsTest, RemovingTheAccountInUseGoesOnlineWithTheNextOne)
{
    StartWithThree();
    SelectRow(0);
    Form->UpdateActions();
    Click("RemoveBtn");
    // Offline for alice, online for the first remaining account, b.example/ben.
    const auto unreg = Next("REGISTER");
    ASSERT_TRUE(unreg);
    EXPECT_NE(unreg->find("Expires: 0"), std::string::npos);
    // The edits and the account in use now carry all of ben's values, including his STUN and
    // proxy; ben and carol remain saved.
    EXPECT_EQ(Form->UserEditText, "ben");
    EXPECT_EQ(Form->PasswordEditText, "pb");
    const auto in = Form->Settings().ReadAccountInUse();
    EXPECT_EQ(in, (TAccountInfo{"b.example", "ben", "pb", "stun.b", "proxy.b"}));
    EXPECT_EQ(Form->Settings().SavedCount(), 2);
}

TEST_F(AccountsTest, SelectRegistersTheChosenAccountWithItsSavedValues)
{
    StartWithThree();
    SelectRow(2);
    Form->UpdateActions();
    ASSERT_TRUE(Action("RegisterAction")->isEnabled());
    Click("RegisterBtn");
    // Offline for alice (twice: by going offline and by the account change), then carol.
    std::optional<std::string> reg;
    // Skips every un-registering REGISTER, however many come, and stops at the first other one or
    // when Next finds none.
    while ((reg = Next("REGISTER")) && reg->find("Expires: 0") != std::string::npos) {
    }
    ASSERT_TRUE(reg);
    EXPECT_NE(reg->find("From: <sip:carol@"), std::string::npos) << *reg;
    const std::string server = "127.0.0.1:" + std::to_string(Peer.Port());
    EXPECT_EQ(Form->Settings().ReadAccountInUse(), (TAccountInfo{server, "carol", "pc", "", "127.0.0.1"}));
    // A 200 to carol's REGISTER is what lets PumpUntil see the window connected as carol.
    Peer.SendTo(SipPort, Reply(*reg, "200 OK"));
    ASSERT_TRUE(PumpUntil([&] { return Form->GetConnected() && Form->Account->GetUser() == "carol"; }));
}

TEST_F(AccountsTest, AddAppendsANewAccountAndIgnoresADuplicate)
{
    StartWithThree();
    // Stands in for the user typing into the account dialog; the STUN box is ticked before the
    // STUN field is filled, because the field is enabled only while the box is ticked.
    Dialogs->FillAccountDialog = [](TRegistrationForm& F) {
        F.ServerEdit->setText("d.example");
        F.UserEdit->setText("dan");
        F.PasswordEdit->setText("pd");
        F.StunBox->setChecked(true);
        F.STUNEdit->setText("stun.d");
    };
    Click("AddBtn");
    // Appended as ACCOUNT4, with an empty proxy since none was typed.
    EXPECT_EQ(Form->Settings().SavedCount(), 4);
    EXPECT_EQ(Form->Settings().ReadSaved(4), (TAccountInfo{"d.example", "dan", "pd", "stun.d", ""}));
    EXPECT_EQ(Rows().back(), "d.example dan");
    // The second click fills in the same values again, so the count stays at 4 and no row is
    // added.
    Click("AddBtn");
    EXPECT_EQ(Form->Settings().SavedCount(), 4);
    EXPECT_EQ(Rows().size(), 4);
}

TEST_F(AccountsTest, EditOfTheAccountInUseRewritesBothPlaces)
{
    StartWithThree();
    SelectRow(0);
    Form->UpdateActions();
    std::string shownPassword;
    // Records the password the dialog shows and checks alice's empty STUN and proxy before the
    // password is changed.
    Dialogs->FillAccountDialog = [&](TRegistrationForm& F) {
        shownPassword = F.PasswordEdit->text().toStdString();
        EXPECT_FALSE(F.StunBox->isChecked());
        EXPECT_FALSE(F.STUNEdit->isEnabled());
        EXPECT_EQ(F.ProxyEdit->text(), "");
        F.PasswordEdit->setText("new");
    };
    Click("EditBtn");
    EXPECT_EQ(shownPassword, "pa");
    // The new password lands in the account in use, in ACCOUNT1 and in the window's password edit.
    EXPECT_EQ(Form->Settings().ReadAccountInUse().Password, "new");
    EXPECT_EQ(Form->Settings().ReadSaved(1).Password, "new");
    EXPECT_EQ(Form->PasswordEditText, "new");
}

TEST_F(AccountsTest, AccountDialogNeedsAServerAndTiesTheStunFieldToItsBox)
{
    // This test opens only the dialog, not a window, so it makes the shared QApplication itself.
    test::GuiApp();
    TRegistrationForm form(Dialogs);
    EXPECT_EQ(form.windowTitle(), "SIP account");
    EXPECT_EQ(form.PasswordEdit->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(form.STUNEdit->isEnabled());
    // Ticking the box enables the STUN field; unticking it disables the field and clears what was
    // typed.
    QTest::mouseClick(form.StunBox, Qt::LeftButton);
    EXPECT_TRUE(form.STUNEdit->isEnabled());
    form.STUNEdit->setText("stun.example");
    QTest::mouseClick(form.StunBox, Qt::LeftButton);
    EXPECT_FALSE(form.STUNEdit->isEnabled());
    EXPECT_EQ(form.STUNEdit->text(), "");

    form.show();
    // Saving with no server shows one message and leaves the dialog open; once a server is given,
    // it closes as accepted.
    QTest::mouseClick(form.SaveBtn, Qt::LeftButton);
    EXPECT_TRUE(form.isVisible());
    ASSERT_EQ(Dialogs->Shown.size(), 1u);
    EXPECT_EQ(Dialogs->Shown[0].Text, "Please enter SIP server.");
    form.ServerEdit->setText("sip.example.org");
    QTest::mouseClick(form.SaveBtn, Qt::LeftButton);
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(form.result(), QDialog::Accepted);
}

TEST_F(AccountsTest, ClosingSavesTheNumberTheAccountAndTheDevices)
{
    // The settings name a microphone that matches no device, so the combo box falls back to
    // Default.
    Start(false, "[ACCOUNT]\nServer=\n[AUDIO]\nIn=No such microphone\n");
    EXPECT_EQ(Find<QComboBox>("waveInDevice")->currentText(), "Default");  // gone device
    QStringList outs;
    for (int i = 0; i < Find<QComboBox>("waveOutDevice")->count(); ++i)
        outs << Find<QComboBox>("waveOutDevice")->itemText(i);
    // With the null audio back end that GuiApp selects, the outputs are Default and the null
    // device.
    EXPECT_EQ(outs, (QStringList{"Default", "Null playback"}));
    Find<QComboBox>("waveOutDevice")->setCurrentIndex(1);
    Find<QLineEdit>("PhoneEdit")->setText("555");
    Form->ServerEditText = "s.example";
    Form->UserEditText = "sam";
    Form->PasswordEditText = "secret";
    // Closing writes the phone number, the account edits and the device choices; the password goes
    // out sealed, starting with kProtectedPrefix, and still reads back as "secret".
    Form->close();
    const std::string text = ReadFile(File);
    EXPECT_NE(text.find("[CALL]\nPhone=555\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Server=s.example\n"), std::string::npos) << text;
    EXPECT_NE(text.find("User=sam\nPassword=" + std::string(kProtectedPrefix)), std::string::npos) << text;
    EXPECT_NE(text.find("[AUDIO]\nIn=Default\nOut=Null playback\nRing=Default\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_EQ(Form->Settings().ReadAccountInUse().Password, "secret");
}

// Passwords sealed under a key this user no longer has (the store that kept it was wiped,
// the key file deleted): the window names the accounts, asks for the password of the
// account in use before it registers, and never writes an empty password over them.
class LostPasswordsTest : public AccountsTest {
protected:
    void StartWithLostPasswords()
    {
        Server = "127.0.0.1:" + std::to_string(Peer.Port());
        TPasswordKey lost;
        lost.fill(0x33);
        // Alice and Ben keep the sealed text exactly as it was written, so the tests can compare
        // stored values against it and see whether anything rewrote them.
        Alice = TPasswordCipher(lost).Protect("pa");
        Ben = TPasswordCipher(lost).Protect("pb");
        // Each time the account dialog opens, Asked records whom it asks for and the password it
        // shows (in brackets, empty when unreadable), and NewPassword is typed in. NewPassword has
        // to be set before Start, because the dialog opens during Start.
        Dialogs->FillAccountDialog = [this](TRegistrationForm& F) {
            Asked.push_back(F.UserEdit->text() + "@" + F.ServerEdit->text() + " [" + F.PasswordEdit->text() + "]");
            F.PasswordEdit->setText(QString::fromStdString(NewPassword));  // empty: the user gives none
        };
        Start(false, "[ACCOUNT]\nServer=" + Server + "\nUser=alice\nPassword=" + Alice + "\nCount=2\n" +
                         Saved(1, Server.c_str(), "alice", Alice.c_str(), "", "") +
                         Saved(2, "b.example", "ben", Ben.c_str(), "", ""));
    }
    // Reads the raw Password value of a section without unsealing it, so it compares directly with
    // Alice and Ben.
    std::string Stored(const char* Section) { return Form->Settings().Ini().ReadString(Section, "Password", ""); }

    std::string Server, Alice, Ben, NewPassword;
    QStringList Asked;
};

TEST_F(LostPasswordsTest, TheAccountsAreNamedAndTheAccountInUseAsksForItsPasswordBeforeItRegisters)
{
    NewPassword = "again";
    StartWithLostPasswords();
    // The first message is a warning that names both accounts.
    ASSERT_FALSE(Dialogs->Shown.empty());
    EXPECT_EQ(Dialogs->Shown[0].Icon, QMessageBox::Warning);
    EXPECT_NE(Dialogs->Shown[0].Text.indexOf(QString::fromStdString("alice@" + Server)), -1)
        << Dialogs->Shown[0].Text.toStdString();
    EXPECT_NE(Dialogs->Shown[0].Text.indexOf("ben@b.example"), -1) << Dialogs->Shown[0].Text.toStdString();
    // Only the account in use is asked for at start, and its password field is empty.
    EXPECT_EQ(Asked, QStringList{QString::fromStdString("alice@" + Server + " []")});
    AnswerRegister();
    EXPECT_EQ(Form->Settings().ReadAccountInUse().Password, "again");
    EXPECT_EQ(Form->Settings().ReadSaved(1).Password, "again");
    // Ben's sealed text is left untouched.
    EXPECT_EQ(Stored("ACCOUNT2"), Ben);
}

TEST_F(LostPasswordsTest, WithoutANewPasswordNothingRegistersAndTheSealedOnesStayAsTheyAre)
{
    StartWithLostPasswords();
    // NewPassword stays empty, so the dialog comes back with no password.
    EXPECT_EQ(Asked.size(), 1);
    EXPECT_FALSE(Next("REGISTER", 1000)) << "registered with an empty password";

    // Selecting ben asks for his password too; cancelled, he does not register either.
    SelectRow(1);
    Form->UpdateActions();
    Click("RegisterBtn");
    ASSERT_EQ(Asked.size(), 2);
    EXPECT_EQ(Asked.back().toStdString(), "ben@b.example []");
    EXPECT_FALSE(Next("REGISTER sip:b.example", 500));
    // Even cancelled, the selection makes ben the account in use, and his sealed text is copied
    // over unchanged.
    EXPECT_EQ(Stored("ACCOUNT"), Ben);

    // Removing alice rewrites the list, which keeps ben's sealed password and says so.
    SelectRow(0);
    // Cleared so that Shown[0] is the removal question and Shown[1] the warning that follows it.
    Dialogs->Shown.clear();
    Click("RemoveBtn");
    // With alice removed, ben becomes ACCOUNT1 and still holds the same sealed text.
    EXPECT_EQ(Stored("ACCOUNT1"), Ben);
    ASSERT_GE(Dialogs->Shown.size(), 2u);  // the question, then the accounts named
    EXPECT_NE(Dialogs->Shown[1].Text.indexOf("ben@b.example"), -1) << Dialogs->Shown[1].Text.toStdString();

    Form->close();
    // Closing saves the accounts again, and both places still hold the sealed text rather than an
    // empty password.
    EXPECT_EQ(Stored("ACCOUNT"), Ben);
    EXPECT_EQ(Stored("ACCOUNT1"), Ben);
}

}  // namespace
}  // namespace quorel
