// The phone window on a real engine: a loopback peer plays the registrar, the proxy and
// the far phone; dialogs are answered by the test; widgets are found by object name.
#pragma once

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>

#include <deque>
#include <optional>

#include "app/phone/mainform.h"
#include "app/phone/regform.h"
#include "apptest.h"
#include "support/sippeer.h"

namespace quorel::test {

// Answers the window's questions and keeps what it was told.
class TTestDialogs : public TPhoneDialogs {
public:
    struct TShown {
        QMessageBox::Icon Icon;
        QString Title, Text;
    };
    void Message(QWidget*, QMessageBox::Icon Icon, const QString& Title, const QString& Text) override
    {
        Shown.push_back({Icon, Title, Text});
    }
    bool Confirm(QWidget*, const QString& Title, const QString& Text) override
    {
        Shown.push_back({QMessageBox::Warning, Title, Text});
        return ConfirmAnswer;
    }
    QString SaveFileName(QWidget*) override { return NextFileName; }
    bool RunAccountDialog(TRegistrationForm& Form) override
    {
        if (!FillAccountDialog)
            return false;
        FillAccountDialog(Form);
        QTest::mouseClick(Form.SaveBtn, Qt::LeftButton);
        return Form.result() == QDialog::Accepted;
    }
    void About(QWidget*, const QString& Text) override { Shown.push_back({QMessageBox::Information, "About", Text}); }
    bool HasTray() override { return Tray; }

    std::vector<TShown> Shown;
    bool ConfirmAnswer = true;
    QString NextFileName;
    bool Tray = false;  // the offscreen desktop has none unless a test says so
    std::function<void(TRegistrationForm&)> FillAccountDialog;
};

inline TPasswordKey TestKey()
{
    TPasswordKey key;
    key.fill(0x5a);
    return key;
}

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override { GuiApp(); }
    void TearDown() override
    {
        if (Form) {
            Form->close();
            Form.reset();
        }
    }

    // Starts the window on a settings file whose account (when Account is true) is served
    // by the peer; Extra is appended to the file.
    void Start(bool WithAccount = true, const std::string& Extra = "")
    {
        StartOn(WithAccount ? "127.0.0.1:" + std::to_string(Peer.Port()) : "", "alice", "pw", Extra);
    }

    // Starts the window with the account User at Server (none when Server is empty).
    void StartOn(const std::string& Server, const std::string& User, const std::string& Password,
                 const std::string& Extra = "")
    {
        std::string ini = "[SIP]\nLocalPort=" + std::to_string(SipPort) + "\n";
        if (!Server.empty())
            ini += "[ACCOUNT]\nServer=" + Server + "\nUser=" + User + "\nPassword=" + Password + "\n";
        WriteFile(File, ini + Extra);
        Form = std::make_unique<TMainForm>(std::make_unique<TPhoneSettings>(File, TestKey()), Dialogs);
        Form->show();
    }

    // Answers the REGISTER that going online sends, and waits until the window shows it.
    void AnswerRegister()
    {
        const auto reg = Next("REGISTER");
        ASSERT_TRUE(reg);
        Peer.SendTo(SipPort, Reply(*reg, "200 OK"));
        ASSERT_TRUE(PumpUntil([&] { return Form->GetConnected(); }));
    }

    // The next datagram from the window's engine that starts with Start, skipping others.
    std::optional<std::string> Next(const std::string& Start, int TimeoutMs = 3000)
    {
        QDeadlineTimer deadline(TimeoutMs);
        while (!deadline.hasExpired()) {
            QCoreApplication::processEvents();
            const auto got = Peer.Receive(20);
            if (got && got->rfind(Start, 0) == 0)
                return got;
            if (got)
                Skipped.push_back(*got);
        }
        return std::nullopt;
    }

    // The next REGISTER that registers, skipping un-REGISTERs (of accounts going away).
    std::optional<std::string> NextRegister(int TimeoutMs = 3000)
    {
        std::optional<std::string> reg;
        while ((reg = Next("REGISTER", TimeoutMs)) && reg->find("Expires: 0\r\n") != std::string::npos) {
        }
        return reg;
    }

    // An incoming call from the peer; waits until it is on a line (or refused).
    void Incoming(const std::string& CallID)
    {
        Peer.SendTo(SipPort, IncomingInvite(SipPort, Peer.Port(), CallID));
        ASSERT_TRUE(Next("SIP/2.0 180"));
    }

    // An incoming call on line 1, answered with the call button.
    void AnswerIncoming(const std::string& CallID)
    {
        Incoming(CallID);
        ASSERT_TRUE(PumpUntil([&] { return Form->GetLine(1) != nullptr; }));
        Click("CallBtn");
        ASSERT_TRUE(Next("SIP/2.0 200"));
    }

    int LinesInUse() const
    {
        int n = 0;
        for (int i = 1; i <= 6; ++i)
            n += Form->GetLine(i) ? 1 : 0;
        return n;
    }

    template <class W>
    W* Find(const char* Name) const
    {
        W* w = Form->findChild<W*>(Name);
        EXPECT_NE(w, nullptr) << Name;
        return w;
    }
    void Click(const char* Name) { QTest::mouseClick(Find<QAbstractButton>(Name), Qt::LeftButton); }
    QAction* Action(const char* Name) const { return Find<QAction>(Name); }

    TTempDir Dir;
    std::string File = Dir / "QuorelSIPPhone.ini";
    TSipPeer Peer;
    int SipPort = FreeUdpPort();
    std::shared_ptr<TTestDialogs> Dialogs = std::make_shared<TTestDialogs>();
    std::unique_ptr<TMainForm> Form;
    std::vector<std::string> Skipped;
};

}  // namespace quorel::test
