// Pictures of the window for the documentation: taken only when QUOREL_SCREENSHOT_DIR names
// a folder (scripts/screenshots runs this under Xvfb at 100 % and 200 %).
#include "windowtest.h"

#include <QStackedWidget>
#include <QTimer>

namespace quorel {
namespace {

using test::PumpUntil;
using test::WindowTest;

// SetUp skips the test when the variable is empty, so Shot only ever writes into a named folder.
class ScreenshotTest : public WindowTest {
protected:
    void SetUp() override
    {
        // The base SetUp runs first, so the application object exists before any skip.
        WindowTest::SetUp();
        FOut = qEnvironmentVariable("QUOREL_SCREENSHOT_DIR");
        if (FOut.isEmpty())
            GTEST_SKIP() << "QUOREL_SCREENSHOT_DIR is not set";
    }
    void Shot(QWidget* Window, const char* Name)
    {
        // Repainting and then handling pending events lets the grab show the window as last
        // changed; a failed save fails the test and names the file.
        Window->repaint();
        QCoreApplication::processEvents();
        // For example, FOut "/tmp/shots" and Name "idle" give "/tmp/shots/idle.png".
        const QString file = FOut + "/" + Name + ".png";
        ASSERT_TRUE(Window->grab().save(file)) << file.toStdString();
    }
    QString FOut;
};

TEST_F(ScreenshotTest, WindowInItsStates)
{
    const std::string server = "127.0.0.1:" + std::to_string(Peer.Port());
    // Start(false) writes no account of its own, so this text holds the two saved accounts: the
    // first on the loopback peer, the second at sip.example.org.
    Start(false, "[ACCOUNT]\nServer=" + server + "\nUser=alice\nCount=2\n[ACCOUNT1]\nServer=" + server +
                     "\nUser=alice\n[ACCOUNT2]\nServer=sip.example.org\nUser=bob\n[CALL]\nPhone=200\n");
    AnswerRegister();
    Shot(Form.get(), "idle");

    Incoming("shot-1");
    ASSERT_TRUE(PumpUntil([&] { return Form->GetLine(1) != nullptr; }));
    // The tick is called by hand so the window's periodic update runs before the grab.
    Form->TimerTick();
    Shot(Form.get(), "incoming");

    Click("CallBtn");
    ASSERT_TRUE(Next("SIP/2.0 200"));
    Incoming("shot-2");
    ASSERT_TRUE(PumpUntil([&] { return Form->GetLine(2) != nullptr; }));
    Form->TimerTick();
    Shot(Form.get(), "two-lines");

    Click("ActivateAccountsFrameBtn");
    // Selects the second saved account, then refreshes the actions so the buttons match that
    // selection.
    Find<QTreeWidget>("AccountList")->setCurrentItem(Find<QTreeWidget>("AccountList")->topLevelItem(1));
    Form->UpdateActions();
    Shot(Form.get(), "accounts");

    Click("ActivateAudioFrameBtn");
    Shot(Form.get(), "audio");

    // The dialog is shown rather than run, so it can be grabbed while it is open.
    TRegistrationForm dialog(Dialogs, Form.get());
    dialog.ServerEdit->setText("sip.example.org");
    dialog.UserEdit->setText("bob");
    dialog.PasswordEdit->setText("secret");
    dialog.show();
    Shot(&dialog, "account-dialog");
}

}  // namespace
}  // namespace quorel
