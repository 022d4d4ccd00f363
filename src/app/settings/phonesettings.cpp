/*
 * Reads and writes the phone's accounts in an INI file and keeps their passwords sealed with
 * TPasswordCipher. The account in use lives in [ACCOUNT]; saved accounts live in sections ACCOUNT1
 * to ACCOUNTn, with n stored as Count in [ACCOUNT]. Reading a section opens its password and keeps
 * any sealed text this key cannot open in Unopened, so that writing the account back can return
 * that text untouched. Writing seals each password unless it is too long to fit in an INI value,
 * in which case an unchanged plain password stays plain. RewriteSaved drops or appends accounts by
 * renumbering the whole saved list from 1.
 */
#include "app/settings/phonesettings.h"

#include <algorithm>
#include <stdexcept>

namespace quorel {

namespace {

// The longest password whose protected value reads back whole.
size_t MaxPasswordLength()
{
    // Computed once, by stepping down from the INI value limit. Because ProtectedLength grows with
    // n, the first n that fits is the longest.
    static const size_t longest = [] {
        size_t n = TIniFile::kMaxValueLength;
        while (n > 0 && TPasswordCipher::ProtectedLength(n) > TIniFile::kMaxValueLength)
            --n;
        return n;
    }();
    return longest;
}

bool FitsProtected(const std::string& Password)
{
    return Password.size() <= MaxPasswordLength();
}

int32_t SavedCountOf(const TIniFile& Ini)
{
    // Every saved account has a section of its own, so a Count beyond the file's sections
    // (a hand edit, a damaged file) names accounts that are not there; taken as it stands,
    // a Count near 2^31 would keep start-up reading the file for ever.
    const int32_t count = Ini.ReadInteger("ACCOUNT", "Count", 0);
    if (count <= 0)
        return count;
    // Zero and negative counts come back unchanged and make every 1-to-count loop empty; a
    // positive count is capped at the number of sections in the file.
    return int32_t(std::min<size_t>(size_t(count), Ini.ReadSections().size()));
}

// [ACCOUNT] and the saved accounts' sections: every section with a Password.
std::vector<std::string> PasswordSections(const TIniFile& Ini)
{
    // [ACCOUNT] comes first, followed by every saved section that the clamped Count covers.
    std::vector<std::string> sections{"ACCOUNT"};
    const int32_t count = SavedCountOf(Ini);
    for (int32_t i = 1; i <= count; ++i)
        sections.push_back(SavedSection(i));
    return sections;
}

std::string AccountName(const TIniFile& Ini, const std::string& Section)
{
    return Ini.ReadString(Section, "User", "") + "@" + Ini.ReadString(Section, "Server", "");
}

}  // namespace

std::vector<std::string> SealedPasswords(const std::string& FileName)
{
    const TIniFile ini(FileName);
    std::vector<std::string> sealed;
    for (const auto& section : PasswordSections(ini)) {
        std::string value = ini.ReadString(section, "Password", "");
        // Plain and empty passwords are skipped, so only sealed values are offered to the key
        // choice.
        if (TPasswordCipher::IsProtected(value))
            sealed.push_back(std::move(value));
    }
    return sealed;
}

std::string SavedSection(int32_t Index)
{
    return "ACCOUNT" + std::to_string(Index);
}

TPhoneSettings::TPhoneSettings(const std::string& FileName, const TPasswordKey& Key, TSettingsLog ALog)
    : FIni(FileName), FCipher(Key), FLog(std::move(ALog))
{
}

TPhoneSettings::TPhoneSettings(std::shared_ptr<TIniStore> Store, const TPasswordKey& Key, TSettingsLog ALog)
    : FIni(std::move(Store)), FCipher(Key), FLog(std::move(ALog))
{
}

std::string TPhoneSettings::ReadPassword(const std::string& Section) const
{
    const std::string value = FIni.ReadString(Section, "Password", "");
    // Unprotect returns a plain value as it stands, so only a sealed value that this key cannot
    // open falls through to the log.
    if (auto plain = FCipher.Unprotect(value))
        return *plain;
    if (FLog)
        FLog("The password of [" + Section + "] in " + FIni.FileName() +
             " cannot be decrypted with this user's key; it reads as empty");
    return {};
}

std::string TPhoneSettings::Protected(const std::string& Password) const
{
    // Sealed, it would be cut on reading and open to nothing.
    if (!FitsProtected(Password))
        throw std::runtime_error("The password is too long: at most " + std::to_string(MaxPasswordLength()) +
                                 " characters can be stored.");
    return FCipher.Protect(Password);
}

std::string TPhoneSettings::StoredPassword(const std::string& Section, const std::string& Password,
                                           const std::string& Unopened) const
{
    // When no new password was typed, the sealed text that could not be opened is written back, so
    // it is not replaced by an empty value.
    if (Password.empty() && !Unopened.empty())
        return Unopened;
    // A password too long to seal stays plain only when it equals what the file already holds; a
    // new one that is too long goes on to Protected, which throws.
    if (!FitsProtected(Password) && FIni.ReadString(Section, "Password", "") == Password) {
        LogKeptPlain(Section);
        return Password;
    }
    return Protected(Password);
}

void TPhoneSettings::LogKeptPlain(const std::string& Section) const
{
    if (FLog)
        FLog("The password of [" + Section + "] in " + FIni.FileName() +
             " is too long to be protected; it stays in plain text as an older version wrote it");
}

void TPhoneSettings::WritePassword(const std::string& Section, const std::string& Password, const std::string& Unopened)
{
    FIni.WriteString(Section, "Password", StoredPassword(Section, Password, Unopened));
}

std::vector<std::string> TPhoneSettings::UnopenedAccounts() const
{
    std::vector<std::string> names;
    for (const auto& section : PasswordSections(FIni)) {
        // Passwords that open, and plain ones, are not reported.
        if (FCipher.Unprotect(FIni.ReadString(section, "Password", "")))
            continue;
        std::string name = AccountName(FIni, section);
        // [ACCOUNT] may hold the same user@server pair as a saved account, so each name is listed
        // once.
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(std::move(name));
    }
    return names;
}

void TPhoneSettings::ProtectPlainPasswords()
{
    for (const auto& section : PasswordSections(FIni)) {
        const std::string value = FIni.ReadString(section, "Password", "");
        // Empty and already sealed values are left as they are, so calling this again changes
        // nothing.
        if (value.empty() || TPasswordCipher::IsProtected(value))
            continue;
        if (FitsProtected(value))
            FIni.WriteString(section, "Password", FCipher.Protect(value));
        else
            LogKeptPlain(section);
    }
}

TAccountInfo TPhoneSettings::ReadSection(const std::string& Section, const char* ProxyKey) const
{
    TAccountInfo info{FIni.ReadString(Section, "Server", ""), FIni.ReadString(Section, "User", ""),
                      ReadPassword(Section), FIni.ReadString(Section, "STUN", ""),
                      FIni.ReadString(Section, ProxyKey, "")};
    // Unprotect fails only on a sealed value it cannot open, so Unopened stays empty for plain and
    // readable passwords.
    if (const std::string value = FIni.ReadString(Section, "Password", ""); !FCipher.Unprotect(value))
        info.Unopened = value;
    return info;
}

TAccountInfo TPhoneSettings::ReadAccountInUse() const
{
    return ReadSection("ACCOUNT", "PROXY");
}

void TPhoneSettings::WriteSection(const std::string& Section, const TAccountInfo& Account,
                                  const std::string& StoredValue)
{
    FIni.WriteString(Section, "Server", Account.Server);
    FIni.WriteString(Section, "User", Account.User);
    FIni.WriteString(Section, "Password", StoredValue);
    FIni.WriteString(Section, "STUN", Account.STUN);
    FIni.WriteString(Section, "Proxy", Account.Proxy);
}

void TPhoneSettings::WriteAccountInUse(const TAccountInfo& Account)
{
    WriteSection("ACCOUNT", Account, StoredPassword("ACCOUNT", Account.Password, Account.Unopened));
}

int32_t TPhoneSettings::SavedCount() const
{
    return SavedCountOf(FIni);
}

TAccountInfo TPhoneSettings::ReadSaved(int32_t Index) const
{
    return ReadSection(SavedSection(Index), "Proxy");
}

void TPhoneSettings::WriteSaved(int32_t Index, const TAccountInfo& Account)
{
    const std::string s = SavedSection(Index);
    WriteSection(s, Account, StoredPassword(s, Account.Password, Account.Unopened));
}

std::vector<TAccountInfo> TPhoneSettings::ReadAllSaved() const
{
    std::vector<TAccountInfo> all;
    const int32_t count = SavedCount();
    for (int32_t i = 1; i <= count; ++i)
        all.push_back(ReadSaved(i));
    return all;
}

int32_t TPhoneSettings::FindSaved(const std::string& Server, const std::string& User) const
{
    const int32_t count = SavedCount();
    for (int32_t i = 1; i <= count; ++i) {
        const std::string s = SavedSection(i);
        if (FIni.ReadString(s, "Server", "") == Server && FIni.ReadString(s, "User", "") == User)
            return i;
    }
    // Saved accounts are numbered from 1, so 0 means no match.
    return 0;
}

std::vector<std::string> TPhoneSettings::RewriteSaved(const std::string& Server, const std::string& User,
                                                      const std::optional<TAccountInfo>& Append)
{
    // Refused before anything is erased.
    const std::optional<std::string> appendPassword =
        Append ? std::optional(Protected(Append->Password)) : std::nullopt;
    std::vector<TAccountInfo> kept;
    // The protected texts are carried over as they are: a password that this user's key
    // cannot open must not be lost by rewriting the list.
    std::vector<std::string> keptPasswords;
    std::vector<std::string> unopened;
    const int32_t count = SavedCount();
    for (int32_t i = 1; i <= count; ++i) {
        const std::string s = SavedSection(i);
        TAccountInfo info{FIni.ReadString(s, "Server", ""), FIni.ReadString(s, "User", ""), "",
                          FIni.ReadString(s, "STUN", ""), FIni.ReadString(s, "Proxy", "")};
        const std::string password = FIni.ReadString(s, "Password", "");
        // Every old section is erased, the matching pair included, so that the survivors can be
        // renumbered without gaps.
        FIni.EraseSection(s);
        if (info.SamePair(Server, User))
            continue;
        kept.push_back(info);
        // A sealed value that cannot be opened is kept verbatim and its name is returned; plain
        // values that fit are sealed on the way through.
        if (TPasswordCipher::IsProtected(password) && !FCipher.Unprotect(password)) {
            const std::string name = info.User + "@" + info.Server;
            if (FLog)
                FLog("The password of " + name + " in " + FIni.FileName() +
                     " cannot be decrypted with this user's key; it is kept as it stands");
            unopened.push_back(name);
            keptPasswords.push_back(password);
        } else if (password.empty() || TPasswordCipher::IsProtected(password)) {
            keptPasswords.push_back(password);
        } else if (FitsProtected(password)) {
            keptPasswords.push_back(FCipher.Protect(password));
        } else {
            LogKeptPlain(s);
            keptPasswords.push_back(password);
        }
    }
    // The survivors are renumbered in order: with Count 3 and ACCOUNT2 removed, old 1 and 3 become
    // 1 and 2, an append becomes 3, and Count is set to 3.
    int32_t k = 0;
    for (size_t i = 0; i < kept.size(); ++i)
        WriteSection(SavedSection(++k), kept[i], keptPasswords[i]);
    if (Append) {
        ++k;
        WriteSection(SavedSection(k), *Append, *appendPassword);
    }
    FIni.WriteInteger("ACCOUNT", "Count", k);
    return unopened;
}

}  // namespace quorel
