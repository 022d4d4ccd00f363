// Protected passwords: the cipher against the published AES-GCM vectors, round trips,
// changed bytes, plain values from older files, the key file and the accounts' sections.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <deque>
#include <functional>
#include <thread>

#include <QCoreApplication>

#include "app/settings/passwordcipher.h"
#include "app/settings/passwordkey.h"
#include "app/settings/phonesettings.h"
#include "apptest.h"

namespace quorel {
namespace {

using test::ReadFile;
using test::TTempDir;
using test::WriteFile;

std::vector<uint8_t> Hex(const std::string& Text)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < Text.size(); i += 2)
        out.push_back(uint8_t(std::stoi(Text.substr(i, 2), nullptr, 16)));
    return out;
}

TPasswordKey KeyOf(uint8_t Fill)
{
    TPasswordKey key;
    key.fill(Fill);
    return key;
}

// Test cases 13 and 14 of the published test vectors of GCM (the mode of NIST SP 800-38D),
// for AES-256: a key of zeros and a 96-bit zero IV.
TEST(PasswordCipher, SealMatchesTheGcmTestVectors)
{
    const std::vector<uint8_t> iv(12, 0);
    EXPECT_EQ(SealAesGcm(KeyOf(0), iv, ""), Hex("530f8afbc74536b9a963b4f1c4cb738b"));
    EXPECT_EQ(SealAesGcm(KeyOf(0), iv, std::string(16, '\0')),
              Hex("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"));
}

TEST(PasswordCipher, ProtectedValuesRoundTripAndDifferEachTime)
{
    const TPasswordCipher cipher(KeyOf(7));
    for (const std::string& password :
         std::vector<std::string>{"s", "secret", "pässwörd with = and ; and spaces", std::string(300, 'p')}) {
        const std::string a = cipher.Protect(password);
        const std::string b = cipher.Protect(password);
        EXPECT_TRUE(TPasswordCipher::IsProtected(a));
        if (password.size() > 3) {
            EXPECT_EQ(a.find(password), std::string::npos);
        }
        EXPECT_NE(a, b);  // fresh nonce
        EXPECT_EQ(cipher.Unprotect(a), password);
        EXPECT_EQ(cipher.Unprotect(b), password);
    }
    EXPECT_EQ(cipher.Protect(""), "");
    EXPECT_EQ(cipher.Unprotect(""), "");
}

TEST(PasswordCipher, ChangedBytesOrAnotherKeyOpenNothing)
{
    const TPasswordCipher cipher(KeyOf(1));
    const std::string good = cipher.Protect("secret");
    const size_t prefix = std::string(kProtectedPrefix).size();
    const auto data = Base64Decode(good.substr(prefix));
    ASSERT_TRUE(data);
    for (size_t at = 0; at < data->size(); ++at) {  // nonce, cipher text and tag alike
        auto bad = *data;
        bad[at] ^= 0x01;
        EXPECT_EQ(cipher.Unprotect(kProtectedPrefix + Base64Encode(bad)), std::nullopt) << at;
    }
    EXPECT_EQ(TPasswordCipher(KeyOf(2)).Unprotect(good), std::nullopt);
    for (const std::string& bad :
         std::vector<std::string>{std::string(kProtectedPrefix), std::string(kProtectedPrefix) + "!!!!",
                                  std::string(kProtectedPrefix) + "AAAA", good.substr(0, good.size() - 4)})
        EXPECT_EQ(cipher.Unprotect(bad), std::nullopt) << bad;
}

TEST(PasswordKeyFile, IsMadeOnceReadableByItsOwnerOnly)
{
    TTempDir dir;
    const std::string file = dir / "cfg/QuorelSIPPhone.key";
    const TPasswordKey first = ReadOrCreateKeyFile(file);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadFile(file).size(), 45u);  // base64 of 32 bytes and a line end
    EXPECT_EQ(ReadOrCreateKeyFile(file), first);

    chmod(file.c_str(), 0644);  // loosened by hand: tightened again when read
    EXPECT_EQ(ReadOrCreateKeyFile(file), first);
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// An older version created the key file and then wrote it: one that ended in between, or a
// second start that read in between, left a file without a key, and every later start
// failed on it. Such a file is replaced by a whole one.
TEST(PasswordKeyFile, AFileThatHoldsNoKeyIsReplacedWhole)
{
    TTempDir dir;
    const std::string file = dir / "QuorelSIPPhone.key";
    const std::string whole = Base64Encode(std::vector<uint8_t>(kPasswordKeyBytes, 7)) + "\n";
    for (const std::string& left : {std::string(), whole.substr(0, 20), std::string("not a key\n")}) {
        SCOPED_TRACE(left);
        WriteFile(file, left);
        EXPECT_EQ(ReadKeyFile(file), std::nullopt);
        TPasswordKey key{};
        ASSERT_NO_THROW(key = ReadOrCreateKeyFile(file));
        EXPECT_EQ(ReadKeyFile(file), key);
        EXPECT_EQ(ReadFile(file).size(), 45u);
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // Only the key file itself is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
}

// Phones starting at once on a new machine: each reads the file the others may be writing.
// None fails and all end with the same key.
TEST(PasswordKeyFile, StartsAtOnceAgreeOnOneWholeKey)
{
    TTempDir dir;
    constexpr int kStarts = 4;
    for (int round = 0; round < 200; ++round) {
        const std::string file = dir / ("k" + std::to_string(round) + "/QuorelSIPPhone.key");
        std::array<std::optional<TPasswordKey>, kStarts> keys;
        std::array<std::string, kStarts> errors;
        std::vector<std::thread> starts;
        for (int i = 0; i < kStarts; ++i)
            starts.emplace_back([&, i] {
                try {
                    keys[size_t(i)] = ReadOrCreateKeyFile(file);
                } catch (const std::exception& e) {
                    errors[size_t(i)] = e.what();
                }
            });
        for (auto& t : starts)
            t.join();
        for (int i = 0; i < kStarts; ++i) {
            ASSERT_TRUE(keys[size_t(i)]) << "round " << round << ": " << errors[size_t(i)];
            EXPECT_EQ(keys[size_t(i)], keys[0]) << "round " << round;
        }
        EXPECT_EQ(ReadKeyFile(file), keys[0]);
    }
}

class PhoneSettingsTest : public ::testing::Test {
protected:
    TTempDir Dir;
    std::string File = Dir / "QuorelSIPPhone.ini";
    std::vector<std::string> Log;
    TPhoneSettings Settings{File, KeyOf(9), [this](const std::string& T) { Log.push_back(T); }};
};

TEST_F(PhoneSettingsTest, PlainPasswordFromAnOlderFileIsReadAndWrittenBackProtected)
{
    WriteFile(File,
              "[ACCOUNT]\r\nServer=pbx\r\nUser=alice\r\nPassword=plain1\r\nCount=1\r\n"
              "[ACCOUNT1]\r\nServer=pbx\r\nUser=alice\r\nPassword=plain1\r\n");
    EXPECT_EQ(Settings.ReadAccountInUse().Password, "plain1");
    Settings.ProtectPlainPasswords();
    const std::string text = ReadFile(File);
    EXPECT_EQ(text.find("plain1"), std::string::npos);
    EXPECT_NE(text.find("Password=QPWD1:"), std::string::npos);
    EXPECT_EQ(Settings.ReadAccountInUse().Password, "plain1");
    EXPECT_EQ(Settings.ReadSaved(1).Password, "plain1");
    EXPECT_TRUE(Log.empty());
}

TEST_F(PhoneSettingsTest, UndecryptablePasswordReadsEmptyAndIsLoggedWithoutItsText)
{
    const std::string foreign = TPasswordCipher(KeyOf(3)).Protect("theirs");
    WriteFile(File, "[ACCOUNT]\nServer=pbx\nPassword=" + foreign + "\n");
    EXPECT_EQ(Settings.ReadAccountInUse().Password, "");
    ASSERT_EQ(Log.size(), 1u);
    EXPECT_NE(Log[0].find("[ACCOUNT]"), std::string::npos);
    EXPECT_EQ(Log[0].find(foreign), std::string::npos);
}

TEST_F(PhoneSettingsTest, RemovingTheSecondOfThreeAccountsKeepsTheOthersWithAllTheirValues)
{
    const TAccountInfo a{"a.example", "ann", "pa", "stun.a", "proxy.a"};
    const TAccountInfo b{"b.example", "ben", "pb", "", ""};
    const TAccountInfo c{"c.example", "cat", "pc", "stun.c", "proxy.c"};
    for (const auto& acc : {a, b, c})
        Settings.RewriteSaved(acc.Server, acc.User, acc);
    EXPECT_EQ(Settings.ReadAllSaved(), (std::vector<TAccountInfo>{a, b, c}));

    Settings.RewriteSaved("b.example", "ben", std::nullopt);
    EXPECT_EQ(Settings.SavedCount(), 2);
    EXPECT_EQ(Settings.ReadAllSaved(), (std::vector<TAccountInfo>{a, c}));
    EXPECT_FALSE(Settings.Ini().SectionExists("ACCOUNT3"));
    EXPECT_EQ(Settings.FindSaved("c.example", "cat"), 2);
    EXPECT_EQ(Settings.FindSaved("b.example", "ben"), 0);
    // Passwords stay protected: no value is one of the plain ones (a protected one may hold "pa").
    EXPECT_EQ(ReadFile(File).find("Password=p"), std::string::npos);
}

TEST_F(PhoneSettingsTest, RewritingKeepsAPasswordThatThisKeyCannotOpenAndSaysWhose)
{
    const std::string foreign = TPasswordCipher(KeyOf(3)).Protect("theirs");
    WriteFile(File, "[ACCOUNT]\nCount=3\n[ACCOUNT1]\nServer=x\nUser=y\nPassword=" + foreign +
                        "\n[ACCOUNT2]\nServer=gone\nUser=z\n[ACCOUNT3]\nServer=w\nUser=v\nPassword=" +
                        TPasswordCipher(KeyOf(9)).Protect("mine") + "\n");
    EXPECT_EQ(Settings.RewriteSaved("gone", "z", std::nullopt), std::vector<std::string>{"y@x"});
    EXPECT_EQ(Settings.Ini().ReadString("ACCOUNT1", "Password", ""), foreign);
    EXPECT_EQ(Settings.ReadSaved(2).Password, "mine");
    ASSERT_EQ(Log.size(), 1u);
    EXPECT_NE(Log[0].find("y@x"), std::string::npos) << Log[0];
    EXPECT_EQ(Log[0].find(foreign), std::string::npos);
}

// A password this key cannot open reads as empty but is no empty password: writing the
// account back without a new one, here or under the account in use, keeps it as it stands.
TEST_F(PhoneSettingsTest, APasswordThatCannotBeOpenedIsNeverOverwrittenWithNothing)
{
    const std::string foreign = TPasswordCipher(KeyOf(3)).Protect("theirs");
    WriteFile(File, "[ACCOUNT]\nServer=pbx\nUser=alice\nPassword=" + foreign +
                        "\nCount=2\n[ACCOUNT1]\nServer=pbx\nUser=alice\nPassword=" + foreign +
                        "\n[ACCOUNT2]\nServer=b.example\nUser=ben\nPassword=" +
                        TPasswordCipher(KeyOf(9)).Protect("pb") + "\n");
    EXPECT_EQ(Settings.UnopenedAccounts(), std::vector<std::string>{"alice@pbx"});

    const TAccountInfo inUse = Settings.ReadAccountInUse();
    EXPECT_EQ(inUse.Password, "");
    EXPECT_EQ(inUse.Unopened, foreign);
    Settings.WriteAccountInUse(inUse);
    Settings.WriteSaved(1, Settings.ReadSaved(1));
    Settings.WritePassword("ACCOUNT", "", inUse.Unopened);
    EXPECT_EQ(Settings.Ini().ReadString("ACCOUNT", "Password", ""), foreign);
    EXPECT_EQ(Settings.Ini().ReadString("ACCOUNT1", "Password", ""), foreign);

    // Another account taken into use brings its own password, whatever stood there.
    Settings.WriteAccountInUse(Settings.ReadSaved(2));
    EXPECT_EQ(Settings.ReadAccountInUse().Password, "pb");
    // A new password replaces the one that could not be opened.
    TAccountInfo entered = Settings.ReadSaved(1);
    entered.Password = "again";
    Settings.WriteSaved(1, entered);
    EXPECT_EQ(Settings.ReadSaved(1).Password, "again");
    EXPECT_TRUE(Settings.UnopenedAccounts().empty());
}

// A value reads back up to 2047 characters, so the longest password whose protected form fits
// is 1502 characters: 6 of prefix and base64 of 12 + 1502 + 16 bytes make 2046.
TEST_F(PhoneSettingsTest, APasswordWhoseProtectedFormWouldNotFitIsRefusedAndTheFileKept)
{
    const TAccountInfo kept{"a.example", "ann", "pa", "stun.a", "proxy.a"};
    Settings.WriteAccountInUse(kept);
    Settings.RewriteSaved(kept.Server, kept.User, kept);

    TAccountInfo longest{"b.example", "ben", std::string(1502, 'x'), "", ""};
    TAccountInfo tooLong{"b.example", "ben", std::string(1503, 'y'), "", ""};
    struct TCase {
        const char* Name;
        std::function<void(const TAccountInfo&)> Write;
        std::function<std::string()> ReadBack;
    };
    const TCase cases[] = {
        {"account in use", [&](const TAccountInfo& A) { Settings.WriteAccountInUse(A); },
         [&] { return Settings.ReadAccountInUse().Password; }},
        {"saved account", [&](const TAccountInfo& A) { Settings.WriteSaved(1, A); },
         [&] { return Settings.ReadSaved(1).Password; }},
        {"added account", [&](const TAccountInfo& A) { Settings.RewriteSaved(A.Server, A.User, A); },
         [&] { return Settings.ReadSaved(Settings.SavedCount()).Password; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string before = ReadFile(File);
        try {
            c.Write(tooLong);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("1502"), std::string::npos) << e.what();
        }
        EXPECT_EQ(ReadFile(File), before);

        c.Write(longest);
        EXPECT_EQ(c.ReadBack(), longest.Password);
        WriteFile(File, before);
    }
    EXPECT_TRUE(Log.empty());
}

// An older version wrote passwords in plain text, of any length; one too long to be protected
// stays as it is rather than being cut or lost, and the other passwords are protected.
TEST_F(PhoneSettingsTest, AnOverLongPlainPasswordFromAnOlderFileStaysAsItIs)
{
    const std::string longPlain(1600, 'z');
    WriteFile(File, "[ACCOUNT]\nServer=pbx\nUser=alice\nPassword=" + longPlain +
                        "\nCount=3\n[ACCOUNT1]\nServer=pbx\nUser=alice\nPassword=" + longPlain +
                        "\n[ACCOUNT2]\nServer=other\nUser=bob\nPassword=short\n"
                        "[ACCOUNT3]\nServer=gone\nUser=carl\nPassword=" +
                        longPlain + "\n");
    Settings.ProtectPlainPasswords();
    EXPECT_EQ(Settings.Ini().ReadString("ACCOUNT", "Password", ""), longPlain);
    EXPECT_EQ(Settings.Ini().ReadString("ACCOUNT1", "Password", ""), longPlain);
    EXPECT_TRUE(TPasswordCipher::IsProtected(Settings.Ini().ReadString("ACCOUNT2", "Password", "")));
    EXPECT_EQ(Settings.ReadAccountInUse().Password, longPlain);
    ASSERT_EQ(Log.size(), 3u);
    EXPECT_NE(Log[0].find("[ACCOUNT]"), std::string::npos) << Log[0];
    for (const auto& line : Log)
        EXPECT_EQ(line.find("zzzz"), std::string::npos);

    // Rewriting the list carries it over too, and saving the account in use unchanged keeps it.
    Log.clear();
    Settings.RewriteSaved("gone", "carl", std::nullopt);
    EXPECT_EQ(Settings.ReadSaved(1).Password, longPlain);
    EXPECT_EQ(Settings.ReadSaved(2).Password, "short");
    EXPECT_EQ(Settings.SavedCount(), 2);
    Settings.WriteAccountInUse(Settings.ReadAccountInUse());
    EXPECT_EQ(Settings.Ini().ReadString("ACCOUNT", "Password", ""), longPlain);
    EXPECT_EQ(Log.size(), 2u);
}

// No secret store answers here (no session bus), as when the store is absent at one start.
class PasswordKeyWithoutStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::GuiApp();
        qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray("unix:path=") + QByteArray((Dir / "no-bus").c_str()));
    }
    void TearDown() override { qputenv("DBUS_SESSION_BUS_ADDRESS", OldBus); }

    TObtainedKey Obtain(const std::vector<std::string>& Sealed)
    {
        return ObtainPasswordKey(
            KeyFile, Sealed, [&](const std::string& T) { Log.push_back(T); }, "QuorelSIPPhoneTest");
    }

    TTempDir Dir;
    const QByteArray OldBus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    std::string KeyFile = Dir / "k/QuorelSIPPhone.key";
    std::vector<std::string> Log;
};

// The key of the sealed passwords is out of reach (the store that kept it does not answer,
// or the key file was deleted): no new key is made, which would leave them unreadable for
// good; the caller is told instead.
TEST_F(PasswordKeyWithoutStore, SealedPasswordsThatNoKeyAtHandOpensMakeNoNewKey)
{
    const std::vector<std::string> sealed{TPasswordCipher(KeyOf(4)).Protect("pa"),
                                          TPasswordCipher(KeyOf(4)).Protect("pb")};
    EXPECT_THROW(Obtain(sealed), TKeyUnavailable);
    EXPECT_FALSE(std::filesystem::exists(KeyFile));

    // A key file with another key (made by a start that could not reach the store) opens none.
    const TPasswordKey other = ReadOrCreateKeyFile(KeyFile);
    EXPECT_THROW(Obtain(sealed), TKeyUnavailable);
    EXPECT_EQ(ReadKeyFile(KeyFile), other);

    // The key file that sealed them opens them.
    WriteFile(KeyFile, Base64Encode(std::vector<uint8_t>(kPasswordKeyBytes, 4)) + "\n");
    EXPECT_EQ(Obtain(sealed).Key, KeyOf(4));
    EXPECT_EQ(Obtain({}).Key, KeyOf(4));
}

TEST_F(PasswordKeyWithoutStore, TheUserRetriesStartsAfreshOrQuits)
{
    const std::vector<std::string> sealed{TPasswordCipher(KeyOf(4)).Protect("pa")};
    std::vector<std::string> asked;
    std::deque<TKeyChoice> answers{TKeyChoice::kcRetry, TKeyChoice::kcQuit};
    const auto ask = [&](const std::string& Why) {
        asked.push_back(Why);
        const TKeyChoice answer = answers.front();
        answers.pop_front();
        return answer;
    };
    const auto log = [&](const std::string& T) { Log.push_back(T); };
    EXPECT_EQ(AskForPasswordKey(KeyFile, sealed, log, ask, "QuorelSIPPhoneTest"), std::nullopt);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_FALSE(asked[0].empty());
    EXPECT_FALSE(std::filesystem::exists(KeyFile));

    // Only when the user says the key is lost is a new one made; the sealed value stays unread.
    answers = {TKeyChoice::kcStartAfresh};
    const auto fresh = AskForPasswordKey(KeyFile, sealed, log, ask, "QuorelSIPPhoneTest");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(ReadKeyFile(KeyFile), fresh->Key);
    EXPECT_EQ(TPasswordCipher(fresh->Key).Unprotect(sealed[0]), std::nullopt);
    EXPECT_EQ(asked.size(), 3u);
}

// No session bus: the secret store cannot answer and the key file takes its place.
TEST(PasswordKey, WithoutASecretStoreTheKeyFileIsUsedAndLoggedOnce)
{
    test::GuiApp();
    TTempDir dir;
    const QByteArray oldBus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray("unix:path=") + QByteArray((dir / "no-bus").c_str()));
    std::vector<std::string> log;
    const auto first = ObtainPasswordKey(
        dir / "k/QuorelSIPPhone.key", {}, [&](const std::string& T) { log.push_back(T); }, "QuorelSIPPhoneTest");
    qputenv("DBUS_SESSION_BUS_ADDRESS", oldBus);
    EXPECT_EQ(first.Place, TKeyPlace::kpKeyFile);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("key file"), std::string::npos);
    EXPECT_EQ(ReadOrCreateKeyFile(dir / "k/QuorelSIPPhone.key"), first.Key);
}

}  // namespace
}  // namespace quorel
