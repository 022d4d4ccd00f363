// The phone on the desktop: a second start handing its link to the running phone, the tray
// icon and closing to it, and the notice of an incoming call answered or rejected from the
// desktop's notification service on a bus of the test's own.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QLocalServer>
#include <QProcess>
#include <QSystemTrayIcon>

#include <algorithm>
#include <fstream>
#include <future>

#include "app/phone/instancelink.h"
#include "sessionbus.h"
#include "windowtest.h"

namespace quorel {
namespace {

using test::PumpUntil;

// --- A second start -------------------------------------------------------------------

class InstanceLinkTest : public ::testing::Test {
protected:
    void SetUp() override { test::GuiApp(); }

    // Forward runs on a thread of its own: it waits for the answer that this thread's event
    // loop gives.
    bool ForwardFromAnotherStart(const QString& Address)
    {
        auto done = std::async(std::launch::async, [&] { return TInstanceLink(Name).Forward(Address); });
        PumpUntil([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 10000);
        return done.get();
    }

    test::TTempDir Dir;
    QString Name = QString::fromStdString(Dir / "link");
};

TEST_F(InstanceLinkTest, AddressesOfLaterStartsReachTheRunningPhoneInOrder)
{
    TInstanceLink running(Name);
    QStringList heard;
    running.OnAddress = [&](const QString& A) { heard << A; };
    ASSERT_TRUE(running.Listen());
    TInstanceLink second(Name);
    EXPECT_FALSE(second.Listen());  // one phone per settings file
    EXPECT_TRUE(second.HeldElsewhere());

    for (const QString& address : {QString("sip:200@example.org"), QString(), QString("tel:+49 30 1234")})
        EXPECT_TRUE(ForwardFromAnotherStart(address));
    ASSERT_TRUE(PumpUntil([&] { return heard.size() == 3; }));
    EXPECT_EQ(heard, (QStringList{"sip:200@example.org", "", "tel:+49 30 1234"}));
}

TEST_F(InstanceLinkTest, WithoutARunningPhoneTheStartGoesOnAndTakesOverALeftSocket)
{
    EXPECT_FALSE(ForwardFromAnotherStart("sip:200@example.org"));
    // What a phone that was killed leaves behind: a socket file nobody listens on.
    {
        QLocalServer dead;
        ASSERT_TRUE(dead.listen(Name));
        dead.setSocketOptions(QLocalServer::UserAccessOption);
        // Closing removes the file; put one back as a crash would leave it.
        dead.close();
        std::ofstream(Name.toStdString()) << "";
    }
    TInstanceLink running(Name);
    QStringList heard;
    running.OnAddress = [&](const QString& A) { heard << A; };
    ASSERT_TRUE(running.Listen());
    EXPECT_TRUE(ForwardFromAnotherStart("sip:300@example.org"));
    ASSERT_TRUE(PumpUntil([&] { return heard.size() == 1; }));
    EXPECT_EQ(heard.front(), "sip:300@example.org");
}

TEST_F(InstanceLinkTest, AnOverlongRequestIsDroppedAndTheLinkStillWorks)
{
    TInstanceLink running(Name);
    QStringList heard;
    running.OnAddress = [&](const QString& A) { heard << A; };
    ASSERT_TRUE(running.Listen());
    EXPECT_FALSE(ForwardFromAnotherStart(QString(TInstanceLink::kMaxRequest + 10, 'x')));
    EXPECT_TRUE(ForwardFromAnotherStart("sip:200@example.org"));
    ASSERT_TRUE(PumpUntil([&] { return heard.size() == 1; }));
    EXPECT_EQ(heard, QStringList{"sip:200@example.org"});
}

// Real starts of the window on settings files of a test folder (no secret store: a key file).
class SecondStartTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::GuiApp();
        std::filesystem::create_directories(Dir.Path() / "run");
        std::filesystem::permissions(Dir.Path() / "run", std::filesystem::perms::owner_all);
    }
    void TearDown() override
    {
        for (auto& phone : Phones) {
            phone->terminate();
            if (!phone->waitForFinished(5000))
                phone->kill();
            phone->waitForFinished(3000);
        }
    }

    std::string SettingsFile(const std::string& Name)
    {
        const std::string file = Dir / Name;
        test::WriteFile(file, "[SIP]\nLocalPort=" + std::to_string(test::FreeUdpPort()) + "\n");
        return file;
    }
    QProcess& StartPhone(const std::string& File, const QString& Link = {})
    {
        auto& phone = *Phones.emplace_back(std::make_unique<QProcess>());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("QUOREL_AUDIO", "null");
        env.insert("HOME", QString::fromStdString(Dir / "home"));
        env.insert("XDG_CONFIG_HOME", QString::fromStdString(Dir / "config"));
        env.insert("XDG_RUNTIME_DIR", QString::fromStdString(Dir / "run"));
        env.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString("unix:path=" + Dir / "no-bus"));
        phone.setProcessEnvironment(env);
        phone.setProcessChannelMode(QProcess::ForwardedChannels);
        QStringList args{"--settings", QString::fromStdString(File)};
        if (!Link.isEmpty())
            args << Link;
        phone.start(QUOREL_PHONE_PATH, args);
        EXPECT_TRUE(phone.waitForStarted(5000));
        return phone;
    }
    static bool Running(const QProcess& Phone) { return Phone.state() != QProcess::NotRunning; }
    // Whether Phone ended by itself with code 0 within TimeoutMs.
    static bool HandedOver(QProcess& Phone, int TimeoutMs = 20000)
    {
        return Phone.waitForFinished(TimeoutMs) && Phone.exitStatus() == QProcess::NormalExit && Phone.exitCode() == 0;
    }

    test::TTempDir Dir;
    std::vector<std::unique_ptr<QProcess>> Phones;
};

// Started at once on one settings file, one phone runs and the others hand over to it; so
// does a later start with a link. A phone on another settings file is a phone of its own.
TEST_F(SecondStartTest, OneSettingsFileHasOnePhoneHoweverItIsStarted)
{
    const std::string file = SettingsFile("QuorelSIPPhone.ini");
    for (int i = 0; i < 3; ++i)
        StartPhone(file);
    ASSERT_TRUE(PumpUntil(
        [&] { return std::count_if(Phones.begin(), Phones.end(), [](const auto& P) { return !Running(*P); }) == 2; },
        20000));
    int handedOver = 0;
    for (auto& phone : Phones)
        if (!Running(*phone)) {
            EXPECT_EQ(phone->exitCode(), 0);
            ++handedOver;
        }
    EXPECT_EQ(handedOver, 2);
    QProcess& link = StartPhone(file, "sip:200@example.org");
    EXPECT_TRUE(HandedOver(link));

    QProcess& other = StartPhone(SettingsFile("other.ini"));
    EXPECT_FALSE(other.waitForFinished(3000)) << "exit code " << other.exitCode();
    EXPECT_EQ(std::count_if(Phones.begin(), Phones.end(), [](const auto& P) { return Running(*P); }), 2);
}

TEST(InstanceLinkName, EachSettingsFileHasItsOwnPhone)
{
    EXPECT_EQ(TInstanceLink::NameFor("/home/u/a.ini"), TInstanceLink::NameFor("/home/u/./a.ini"));
    EXPECT_NE(TInstanceLink::NameFor("/home/u/a.ini"), TInstanceLink::NameFor("/home/u/b.ini"));
}

// --- Tray ----------------------------------------------------------------------------

class TrayTest : public test::WindowTest {
protected:
    QSystemTrayIcon* Tray() const { return Form->findChild<QSystemTrayIcon*>("TrayIcon"); }
};

TEST_F(TrayTest, TheIconShowsTheRegistrationAndClosingHidesTheRegisteredPhone)
{
    Dialogs->Tray = true;
    Start(true, "[OPTIONS]\nCloseToTray=1\n");
    ASSERT_NE(Tray(), nullptr);
    EXPECT_EQ(Tray()->toolTip(), "Quorel SIP Phone: Offline");
    AnswerRegister();
    EXPECT_EQ(Tray()->toolTip(), "Quorel SIP Phone: sip:alice@127.0.0.1");
    EXPECT_TRUE(Action("CloseToTrayMenu")->isChecked());

    Find<QLineEdit>("PhoneEdit")->setText("200");
    EXPECT_FALSE(Form->close());  // hidden, still running
    EXPECT_FALSE(Form->isVisible());
    EXPECT_TRUE(Form->GetConnected());
    EXPECT_NE(test::ReadFile(File).find("Phone=200"), std::string::npos);  // saved all the same
    // Still registered: a call reaches the hidden phone and rings on line 1.
    Incoming("while-hidden");
    ASSERT_TRUE(PumpUntil([&] { return Form->GetLine(1) != nullptr; }));
    EXPECT_TRUE(Form->GetRingDevice().has_value());

    Action("ShowWindowMenu")->trigger();
    EXPECT_TRUE(Form->isVisible());
    Action("QuitMenu")->trigger();
    EXPECT_FALSE(Form->isVisible());
    EXPECT_FALSE(Form->GetRingDevice().has_value());
}

TEST_F(TrayTest, TheOptionIsSavedAndOffItClosesAsAlways)
{
    Dialogs->Tray = true;
    Start(false);
    QAction* option = Action("CloseToTrayMenu");
    EXPECT_FALSE(option->isChecked());
    option->trigger();
    EXPECT_NE(test::ReadFile(File).find("[OPTIONS]\nCloseToTray=1"), std::string::npos) << test::ReadFile(File);
    option->trigger();
    EXPECT_NE(test::ReadFile(File).find("CloseToTray=0"), std::string::npos);
    EXPECT_TRUE(Form->close());
}

TEST_F(TrayTest, WithoutATrayTheOptionIsIgnoredAndTheWindowCloses)
{
    Start(false, "[OPTIONS]\nCloseToTray=1\n");
    EXPECT_EQ(Tray(), nullptr);
    EXPECT_TRUE(Form->close());
}

// --- Notices of incoming calls ---------------------------------------------------------

// The desktop's notification service as its published D-Bus interface defines it:
// it answers Notify with a new number and CloseNotification with nothing, and its user
// presses a notice's buttons through ActionInvoked.
class TNotificationService : public QDBusVirtualObject {
public:
    struct TCall {
        QString Member;
        QVariantList Args;
    };
    explicit TNotificationService(const QByteArray& Address)
        : FBus(QDBusConnection::connectToBus(QString::fromUtf8(Address), "notification-service"))
    {
        FBus.registerVirtualObject("/org/freedesktop/Notifications", this);
        Registered = FBus.registerService("org.freedesktop.Notifications");
    }
    ~TNotificationService() override
    {
        FBus.unregisterObject("/org/freedesktop/Notifications");
        QDBusConnection::disconnectFromBus("notification-service");
    }
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& Message, const QDBusConnection& Connection) override
    {
        if (Message.interface() != "org.freedesktop.Notifications")
            return false;
        Calls.push_back({Message.member(), Message.arguments()});
        if (Message.member() == "Notify")
            Connection.send(Message.createReply(QVariant::fromValue(uint(Calls.size()))));
        else
            Connection.send(Message.createReply());
        return true;
    }
    void Press(uint Id, const QString& Key)
    {
        QDBusMessage signal = QDBusMessage::createSignal("/org/freedesktop/Notifications",
                                                         "org.freedesktop.Notifications", "ActionInvoked");
        signal << Id << Key;
        FBus.send(signal);
    }
    // The number of the notice shown for the caller, or 0.
    uint NoticeFor(const QString& Caller) const
    {
        for (size_t i = 0; i < Calls.size(); ++i)
            if (Calls[i].Member == "Notify" && Calls[i].Args.value(4).toString() == Caller)
                return uint(i + 1);
        return 0;
    }
    bool Closed(uint Id) const
    {
        for (const auto& call : Calls)
            if (call.Member == "CloseNotification" && call.Args.value(0).toUInt() == Id)
                return true;
        return false;
    }

    bool Registered = false;
    std::vector<TCall> Calls;

private:
    QDBusConnection FBus;
};

class NoticeTest : public test::WindowTest {
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        if (Bus.Address().isEmpty())
            GTEST_SKIP() << "dbus-daemon cannot run here";
        Service = std::make_unique<TNotificationService>(Bus.Address());
        ASSERT_TRUE(Service->Registered);
    }
    void TearDown() override
    {
        WindowTest::TearDown();
        Service.reset();
        QDBusConnection::disconnectFromBus("phone");
    }
    void StartHidden()
    {
        Start();
        Form->UseNotificationBus(QDBusConnection::connectToBus(QString::fromUtf8(Bus.Address()), "phone"));
        AnswerRegister();
        Form->hide();
    }
    // An incoming call from Caller (the From user), with its notice shown.
    uint RingingWithNotice(const std::string& CallID, const std::string& Caller)
    {
        std::string invite = test::IncomingInvite(SipPort, Peer.Port(), CallID);
        const std::string from = "<sip:bob@";
        invite.replace(invite.find(from), from.size(), "<sip:" + Caller + "@");
        Peer.SendTo(SipPort, invite);
        uint id = 0;
        EXPECT_TRUE(PumpUntil([&] { return (id = Service->NoticeFor(QString::fromStdString(Caller))) != 0; }));
        return id;
    }
    // The next answer the phone sends for CallID with this status code.
    bool Answered(const std::string& Code, const std::string& CallID)
    {
        std::optional<std::string> got;
        while ((got = Next("SIP/2.0 " + Code)))
            if (TSipMessage(*got).CallID == CallID)
                return true;
        return false;
    }

    test::TSessionBus Bus;
    std::unique_ptr<TNotificationService> Service;
};

TEST_F(NoticeTest, AnswerOnTheSecondCallsNoticeTakesThatLineAndRejectRefusesTheFirst)
{
    StartHidden();
    const uint first = RingingWithNotice("notice-1", "bob");
    const uint second = RingingWithNotice("notice-2", "carol");
    ASSERT_TRUE(first && second);
    const auto& notify = Service->Calls[first - 1].Args;
    EXPECT_EQ(notify.value(3).toString(), "Incoming call");
    EXPECT_EQ(notify.value(5).toStringList(), (QStringList{"answer", "Answer", "reject", "Reject"}));

    Service->Press(second, "answer");
    ASSERT_TRUE(Answered("200", "notice-2"));
    EXPECT_TRUE(Form->isVisible());
    EXPECT_EQ(Form->GetLineIndex(), 2);
    ASSERT_TRUE(PumpUntil([&] { return Form->GetLine(2)->GetEnableAudioOut(); }));
    EXPECT_FALSE(Form->GetLine(1)->GetEnableAudioOut());
    EXPECT_EQ(Form->GetLine(1)->GetState(), csRinging);

    Service->Press(first, "reject");
    ASSERT_TRUE(Answered("486", "notice-1"));
    EXPECT_EQ(Form->GetLine(2)->GetState(), csActive);  // the answered call goes on
    EXPECT_FALSE(Form->GetRingDevice().has_value());
}

TEST_F(NoticeTest, ANoticeGoesWhenItsCallerGivesUpAndAnotherProgramsButtonsDoNothing)
{
    StartHidden();
    const uint id = RingingWithNotice("gives-up", "bob");
    ASSERT_TRUE(id);
    Service->Press(id + 100, "answer");  // a notice of another program
    Peer.SendTo(SipPort, test::InDialogRequest(SipPort, Peer.Port(), "CANCEL", "gives-up", 5));
    ASSERT_TRUE(Next("SIP/2.0 487"));  // after the 200 for the CANCEL
    ASSERT_TRUE(PumpUntil([&] { return Service->Closed(id); }, 5000));
    ASSERT_TRUE(PumpUntil([&] { return LinesInUse() == 0; }));
    // Pressing the withdrawn notice's button is too late to answer anything.
    Service->Press(id, "answer");
    EXPECT_FALSE(Next("SIP/2.0 200", 500));
    EXPECT_FALSE(Form->isVisible());
}

TEST_F(NoticeTest, WithoutTheServiceTheCallStillRings)
{
    Service.reset();
    StartHidden();
    Incoming("no-service");
    ASSERT_TRUE(PumpUntil([&] { return Form->GetLine(1) != nullptr; }));
    EXPECT_EQ(Form->GetLine(1)->GetState(), csRinging);
    EXPECT_TRUE(Form->GetRingDevice().has_value());
}

}  // namespace
}  // namespace quorel
