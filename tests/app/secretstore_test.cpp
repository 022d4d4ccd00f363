// The password key in a real secret store: the test starts its own session bus and keyring
// daemon, keeps the key there, and reads the same key back without any key file. GLib keeps
// one session bus connection a process and ends the process when that bus goes away, so
// these tests run one a process (as ctest runs them).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>

#include <qt6keychain/keychain.h>
#include <QEventLoop>

#include "app/settings/passwordkey.h"
#include "app/settings/phonesettings.h"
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

// The key is gone from the store (its entry deleted, the keyring made anew), which a locked
// store cannot be told from: no key is made until the user says it is lost. Then a new one
// is made for what is entered from now on; the sealed passwords stay in the file as they
// are and their accounts are named.
TEST_F(SecretStoreTest, AKeyDeletedFromTheStoreIsMadeAnewOnlyWhenTheUserSaysItIsLost)
{
    const std::string keyFile = FDir / "cfg/QuorelSIPPhone.key";
    std::vector<std::string> log;
    const auto logTo = [&](const std::string& T) { log.push_back(T); };
    const auto first = ObtainPasswordKey(keyFile, {}, logTo, "QuorelSIPPhoneTest");
    ASSERT_EQ(first.Place, TKeyPlace::kpSecretStore) << (log.empty() ? "" : log[0]);
    const std::string file = FDir / "QuorelSIPPhone.ini";
    TPhoneSettings(file, first.Key).WriteAccountInUse({"pbx", "alice", "pa", "", ""});
    const std::string before = test::ReadFile(file);

    QKeychain::DeletePasswordJob erase("QuorelSIPPhoneTest");
    erase.setAutoDelete(false);
    erase.setKey(kKeychainEntry);
    QEventLoop loop;
    QObject::connect(&erase, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    erase.start();
    loop.exec();
    ASSERT_EQ(erase.error(), QKeychain::NoError) << erase.errorString().toStdString();

    std::vector<TKeyChoice> answers{TKeyChoice::kcRetry, TKeyChoice::kcStartAfresh};
    std::vector<std::string> asked;
    const auto second = AskForPasswordKey(
        keyFile, SealedPasswords(file), logTo,
        [&](const std::string& Why) {
            asked.push_back(Why);
            return answers[asked.size() - 1];
        },
        "QuorelSIPPhoneTest");
    ASSERT_TRUE(second);
    EXPECT_EQ(asked.size(), 2u);
    EXPECT_EQ(second->Place, TKeyPlace::kpSecretStore);
    EXPECT_NE(second->Key, first.Key);
    EXPECT_TRUE(log.empty()) << log[0];
    EXPECT_FALSE(std::filesystem::exists(keyFile));
    TPhoneSettings settings(file, second->Key);
    EXPECT_EQ(settings.UnopenedAccounts(), std::vector<std::string>{"alice@pbx"});
    settings.WriteAccountInUse(settings.ReadAccountInUse());
    EXPECT_EQ(test::ReadFile(file), before);
    // The new key is the store's from now on; the old password still opens with none.
    const auto third = ObtainPasswordKey(keyFile, SealedPasswords(file), logTo, "QuorelSIPPhoneTest");
    EXPECT_EQ(third.Key, second->Key);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("must be entered again"), std::string::npos) << log[0];
}

// The store is locked at this start: the key in it cannot be had, and no other is made.
TEST_F(SecretStoreTest, ALockedStoreMakesNoNewKey)
{
    const std::string keyFile = FDir / "cfg/QuorelSIPPhone.key";
    const auto first = ObtainPasswordKey(keyFile, {}, {}, "QuorelSIPPhoneTest");
    ASSERT_EQ(first.Place, TKeyPlace::kpSecretStore);
    const std::vector<std::string> sealed{TPasswordCipher(first.Key).Protect("pa")};

    QProcess lock;
    lock.start("dbus-send",
               {"--session", "--print-reply", "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                "org.freedesktop.Secret.Service.Lock", "array:objpath:/org/freedesktop/secrets/collection/login"});
    ASSERT_TRUE(lock.waitForFinished(5000));
    ASSERT_EQ(lock.exitCode(), 0) << lock.readAllStandardError().toStdString();
    EXPECT_THROW(ObtainPasswordKey(keyFile, sealed, {}, "QuorelSIPPhoneTest"), TKeyUnavailable);
    EXPECT_FALSE(std::filesystem::exists(keyFile));
}

}  // namespace
}  // namespace quorel
