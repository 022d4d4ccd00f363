// The password key in a real secret store: the test starts its own session bus and keyring
// daemon, keeps the key there, and reads the same key back without any key file.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>

#include "app/settings/passwordkey.h"
#include "apptest.h"
#include "sessionbus.h"

namespace quorel {
namespace {

class SecretStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::GuiApp();
        FOldBus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
        std::filesystem::create_directories(FDir.Path() / "run");
        std::filesystem::permissions(FDir.Path() / "run", std::filesystem::perms::owner_all);

        FBus = std::make_unique<test::TSessionBus>();
        const QByteArray address = FBus->Address();
        if (address.isEmpty())
            GTEST_SKIP() << "dbus-daemon cannot run here";
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DBUS_SESSION_BUS_ADDRESS", address);
        env.insert("HOME", QString::fromStdString(FDir / "home"));
        env.insert("XDG_DATA_HOME", QString::fromStdString(FDir / "data"));
        env.insert("XDG_RUNTIME_DIR", QString::fromStdString(FDir / "run"));
        FKeyring.setProcessEnvironment(env);
        FKeyring.setProgram("gnome-keyring-daemon");
        FKeyring.setArguments({"--foreground", "--unlock", "--components=secrets"});
        FKeyring.start();
        if (!FKeyring.waitForStarted(5000))
            GTEST_SKIP() << "gnome-keyring-daemon cannot run here";
        FKeyring.write("test-login\n");
        FKeyring.closeWriteChannel();
        // Ready once the daemon has taken its name on the bus.
        for (int i = 0; i < 100; ++i) {
            QProcess ask;
            ask.start("dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                                    "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"});
            ask.waitForFinished(2000);
            if (ask.readAllStandardOutput().contains("true"))
                return;
            FKeyring.waitForFinished(50);
        }
        GTEST_SKIP() << "the keyring daemon did not take its name on the bus";
    }
    void TearDown() override
    {
        qputenv("DBUS_SESSION_BUS_ADDRESS", FOldBus);
        FKeyring.terminate();
        if (!FKeyring.waitForFinished(3000))
            FKeyring.kill();
        FKeyring.waitForFinished(3000);
        FBus.reset();
    }

    test::TTempDir FDir;
    QByteArray FOldBus;
    std::unique_ptr<test::TSessionBus> FBus;
    QProcess FKeyring;
};

TEST_F(SecretStoreTest, KeyIsMadeInTheStoreAndReadBackFromIt)
{
    const std::string keyFile = FDir / "cfg/QuorelSIPPhone.key";
    std::vector<std::string> log;
    const auto logTo = [&](const std::string& T) { log.push_back(T); };
    const auto first = ObtainPasswordKey(keyFile, {}, logTo, "QuorelSIPPhoneTest");
    ASSERT_EQ(first.Place, TKeyPlace::kpSecretStore) << (log.empty() ? "" : log[0]);
    const auto second = ObtainPasswordKey(keyFile, {}, logTo, "QuorelSIPPhoneTest");
    EXPECT_EQ(second.Place, TKeyPlace::kpSecretStore);
    EXPECT_EQ(second.Key, first.Key);
    EXPECT_TRUE(log.empty());
    EXPECT_FALSE(std::filesystem::exists(keyFile));
}

}  // namespace
}  // namespace quorel
