// The phone's settings file with its passwords protected: every Password value goes through
// the cipher on its way in and out, and the accounts' sections are read and rewritten here.
//
//   [CALL] Phone          [SIP] LocalPort       [AUDIO] In, Out, Ring
//   [ACCOUNT] Server, User, Password, STUN, Proxy, Count   (the account in use)
//   [ACCOUNT1] .. [ACCOUNTn] Server, User, Password, STUN, Proxy   (the saved accounts)
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/inifile.h"
#include "app/settings/passwordcipher.h"
#include "app/settings/passwordkey.h"

namespace quorel {

struct TAccountInfo {
    std::string Server, User, Password, STUN, Proxy;
    // The stored password when this user's key cannot open it (Password is then empty).
    // Written back as it stands while no new password is given, so that a key that is only
    // out of reach for now still opens it later.
    std::string Unopened{};

    bool SamePair(const std::string& AServer, const std::string& AUser) const
    {
        return Server == AServer && User == AUser;
    }
    bool operator==(const TAccountInfo&) const = default;
};

class TPhoneSettings {
public:
    TPhoneSettings(const std::string& FileName, const TPasswordKey& Key, TSettingsLog ALog = {});
    TPhoneSettings(std::shared_ptr<TIniStore> Store, const TPasswordKey& Key, TSettingsLog ALog = {});

    TIniFile& Ini() { return FIni; }

    // A protected value that cannot be opened reads as empty and is logged (never its text).
    std::string ReadPassword(const std::string& Section) const;
    // A password whose protected value would be longer than a value reads back is refused
    // with std::runtime_error, and the file is left as it was, unless Section already holds
    // that password in plain text (an older version wrote it so): it then stays so, logged.
    // An empty Password with Unopened given writes Unopened as it stands. The writes of whole
    // accounts below do the same.
    void WritePassword(const std::string& Section, const std::string& Password, const std::string& Unopened = "");
    // "user@server" of each account ([ACCOUNT] first, then the saved ones, each once) whose
    // stored password this user's key cannot open.
    std::vector<std::string> UnopenedAccounts() const;
    // Writes every plain Password value of the file back protected, but for one too long to
    // be protected, which stays as it is and is logged.
    void ProtectPlainPasswords();

    // [ACCOUNT]: the account in use.
    TAccountInfo ReadAccountInUse() const;
    // Server, User, Password, STUN, Proxy in this order.
    void WriteAccountInUse(const TAccountInfo& Account);

    // [ACCOUNT] Count and the numbered sections; the count is at most the file's number of
    // sections.
    int32_t SavedCount() const;
    TAccountInfo ReadSaved(int32_t Index) const;
    void WriteSaved(int32_t Index, const TAccountInfo& Account);
    std::vector<TAccountInfo> ReadAllSaved() const;
    // The first saved account (1-based) with this pair, or 0.
    int32_t FindSaved(const std::string& Server, const std::string& User) const;
    // Reads and erases every numbered section, writes back those whose pair is not
    // (Server, User) in their order, then Append when given, and sets Count. A kept password
    // that this user's key cannot open is written back as it stands and logged; the result
    // names those accounts ("user@server").
    std::vector<std::string> RewriteSaved(const std::string& Server, const std::string& User,
                                          const std::optional<TAccountInfo>& Append);

private:
    // The protected value of Password; std::runtime_error when it would not read back whole.
    std::string Protected(const std::string& Password) const;
    // The Password value that stores Password in Section, as WritePassword describes.
    std::string StoredPassword(const std::string& Section, const std::string& Password,
                               const std::string& Unopened) const;
    // Section's account with its password opened, or kept in Unopened.
    TAccountInfo ReadSection(const std::string& Section, const char* ProxyKey) const;
    void LogKeptPlain(const std::string& Section) const;
    void WriteSection(const std::string& Section, const TAccountInfo& Account, const std::string& StoredValue);

    TIniFile FIni;
    TPasswordCipher FCipher;
    TSettingsLog FLog;
};

std::string SavedSection(int32_t Index);

// The protected Password values of the settings file FileName, for finding the key that
// opens them.
std::vector<std::string> SealedPasswords(const std::string& FileName);

}  // namespace quorel
