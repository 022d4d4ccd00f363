#include "app/settings/phonesettings.h"

#include <algorithm>

namespace quorel {

std::string SavedSection(int32_t Index)
{
    return "ACCOUNT" + std::to_string(Index);
}

TPhoneSettings::TPhoneSettings(const std::string& FileName, const TPasswordKey& Key, TSettingsLog ALog)
    : FIni(FileName), FCipher(Key), FLog(std::move(ALog))
{
}

std::string TPhoneSettings::ReadPassword(const std::string& Section) const
{
    const std::string value = FIni.ReadString(Section, "Password", "");
    if (auto plain = FCipher.Unprotect(value))
        return *plain;
    if (FLog)
        FLog("The password of [" + Section + "] in " + FIni.FileName() +
             " cannot be decrypted with this user's key; it reads as empty");
    return {};
}

void TPhoneSettings::WritePassword(const std::string& Section, const std::string& Password)
{
    FIni.WriteString(Section, "Password", FCipher.Protect(Password));
}

void TPhoneSettings::ProtectPlainPasswords()
{
    std::vector<std::string> sections{"ACCOUNT"};
    for (int32_t i = 1; i <= SavedCount(); ++i)
        sections.push_back(SavedSection(i));
    for (const auto& section : sections) {
        const std::string value = FIni.ReadString(section, "Password", "");
        if (!value.empty() && !TPasswordCipher::IsProtected(value))
            WritePassword(section, value);
    }
}

TAccountInfo TPhoneSettings::ReadAccountInUse() const
{
    return {FIni.ReadString("ACCOUNT", "Server", ""), FIni.ReadString("ACCOUNT", "User", ""), ReadPassword("ACCOUNT"),
            FIni.ReadString("ACCOUNT", "STUN", ""), FIni.ReadString("ACCOUNT", "PROXY", "")};
}

void TPhoneSettings::WriteAccountInUse(const TAccountInfo& Account)
{
    FIni.WriteString("ACCOUNT", "Server", Account.Server);
    FIni.WriteString("ACCOUNT", "User", Account.User);
    WritePassword("ACCOUNT", Account.Password);
    FIni.WriteString("ACCOUNT", "STUN", Account.STUN);
    FIni.WriteString("ACCOUNT", "Proxy", Account.Proxy);
}

int32_t TPhoneSettings::SavedCount() const
{
    // Every saved account has a section of its own, so a Count beyond the file's sections
    // (a hand edit, a damaged file) names accounts that are not there; taken as it stands,
    // a Count near 2^31 would keep start-up reading the file for ever.
    const int32_t count = FIni.ReadInteger("ACCOUNT", "Count", 0);
    if (count <= 0)
        return count;
    return int32_t(std::min<size_t>(size_t(count), FIni.ReadSections().size()));
}

TAccountInfo TPhoneSettings::ReadSaved(int32_t Index) const
{
    const std::string s = SavedSection(Index);
    return {FIni.ReadString(s, "Server", ""), FIni.ReadString(s, "User", ""), ReadPassword(s),
            FIni.ReadString(s, "STUN", ""), FIni.ReadString(s, "Proxy", "")};
}

void TPhoneSettings::WriteSaved(int32_t Index, const TAccountInfo& Account)
{
    const std::string s = SavedSection(Index);
    FIni.WriteString(s, "Server", Account.Server);
    FIni.WriteString(s, "User", Account.User);
    WritePassword(s, Account.Password);
    FIni.WriteString(s, "STUN", Account.STUN);
    FIni.WriteString(s, "Proxy", Account.Proxy);
}

std::vector<TAccountInfo> TPhoneSettings::ReadAllSaved() const
{
    std::vector<TAccountInfo> all;
    for (int32_t i = 1; i <= SavedCount(); ++i)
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
    return 0;
}

void TPhoneSettings::RewriteSaved(const std::string& Server, const std::string& User,
                                  const std::optional<TAccountInfo>& Append)
{
    std::vector<TAccountInfo> kept;
    // The protected texts are carried over as they are: a password that this user's key
    // cannot open must not be lost by rewriting the list.
    std::vector<std::string> keptPasswords;
    const int32_t count = SavedCount();
    for (int32_t i = 1; i <= count; ++i) {
        const std::string s = SavedSection(i);
        TAccountInfo info{FIni.ReadString(s, "Server", ""), FIni.ReadString(s, "User", ""), "",
                          FIni.ReadString(s, "STUN", ""), FIni.ReadString(s, "Proxy", "")};
        const std::string password = FIni.ReadString(s, "Password", "");
        FIni.EraseSection(s);
        if (info.SamePair(Server, User))
            continue;
        kept.push_back(info);
        keptPasswords.push_back(TPasswordCipher::IsProtected(password) || password.empty() ? password
                                                                                           : FCipher.Protect(password));
    }
    int32_t k = 0;
    for (size_t i = 0; i < kept.size(); ++i) {
        const std::string s = SavedSection(++k);
        FIni.WriteString(s, "Server", kept[i].Server);
        FIni.WriteString(s, "User", kept[i].User);
        FIni.WriteString(s, "Password", keptPasswords[i]);
        FIni.WriteString(s, "STUN", kept[i].STUN);
        FIni.WriteString(s, "Proxy", kept[i].Proxy);
    }
    if (Append)
        WriteSaved(++k, *Append);
    FIni.WriteInteger("ACCOUNT", "Count", k);
}

}  // namespace quorel
