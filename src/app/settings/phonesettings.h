// The phone's settings file with its passwords protected: every Password value goes through
// the cipher on its way in and out, and the accounts' sections are read and rewritten here.
//
//   [CALL] Phone          [SIP] LocalPort       [AUDIO] In, Out, Ring
//   [ACCOUNT] Server, User, Password, STUN, Proxy, Count   (the account in use)
//   [ACCOUNT1] .. [ACCOUNTn] Server, User, Password, STUN, Proxy   (the saved accounts)
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/inifile.h"
#include "app/settings/passwordcipher.h"
#include "app/settings/passwordkey.h"

namespace quorel {

struct TAccountInfo {
    std::string Server, User, Password, STUN, Proxy;

    bool SamePair(const std::string& AServer, const std::string& AUser) const
    {
        return Server == AServer && User == AUser;
    }
    bool operator==(const TAccountInfo&) const = default;
};

class TPhoneSettings {
public:
    TPhoneSettings(const std::string& FileName, const TPasswordKey& Key, TSettingsLog ALog = {});

    TIniFile& Ini() { return FIni; }

    // A protected value that cannot be opened reads as empty and is logged (never its text).
    std::string ReadPassword(const std::string& Section) const;
    void WritePassword(const std::string& Section, const std::string& Password);
    // Writes every plain Password value of the file back protected.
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
    // (Server, User) in their order, then Append when given, and sets Count.
    void RewriteSaved(const std::string& Server, const std::string& User, const std::optional<TAccountInfo>& Append);

private:
    TIniFile FIni;
    TPasswordCipher FCipher;
    TSettingsLog FLog;
};

std::string SavedSection(int32_t Index);

}  // namespace quorel
