// Arbitrary text as the phone's settings file (a hand edit, a file from an older version,
// a damaged disk): everything the phone reads at start-up and rewrites from the accounts
// page must read without a crash or a hang, and writing must lose nothing else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/inifile.h"
#include "app/inistore.h"
#include "app/settings/phonesettings.h"

namespace {

// The settings text held in memory: the fixture runs about a hundred operations per input,
// and opening and renaming a file for each would be most of its time.
class TMemoryStore final : public quorel::TIniStore {
public:
    explicit TMemoryStore(std::string AText) : FText(std::make_shared<const std::string>(std::move(AText))) {}

    const std::string& Name() const override { return FName; }
    std::shared_ptr<const std::string> Load() const override { return FText; }
    void Store(std::string Text) override { FText = std::make_shared<const std::string>(std::move(Text)); }

private:
    const std::string FName = "settings.ini";
    std::shared_ptr<const std::string> FText;
};

std::string Trimmed(std::string Value)
{
    for (char& c : Value)
        if (c == '\r' || c == '\n')
            c = ' ';
    const auto first = Value.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    Value = Value.substr(first, Value.find_last_not_of(" \t") - first + 1);
    if (Value.size() > quorel::TIniFile::kMaxValueLength)
        Value.resize(quorel::TIniFile::kMaxValueLength);
    return Value;
}

// The accounts as a write and a read leave their texts (the passwords are sealed, and
// open to exactly what was written).
std::vector<quorel::TAccountInfo> Written(std::vector<quorel::TAccountInfo> Accounts)
{
    for (quorel::TAccountInfo& a : Accounts)
        for (std::string* text : {&a.Server, &a.User, &a.STUN, &a.Proxy, &a.Unopened})
            *text = Trimmed(*text);
    return Accounts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    using namespace quorel;
    static const TPasswordKey key{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const std::string text(reinterpret_cast<const char*>(Data), Size);

    TPhoneSettings settings(std::make_shared<TMemoryStore>(text), key);
    TIniFile& ini = settings.Ini();
    (void)ini.ReadInteger("SIP", "LocalPort", 5060);
    (void)ini.ReadString("CALL", "Phone", "");
    for (const std::string& name : ini.ReadSection("AUDIO"))
        (void)ini.ReadString("AUDIO", name, "");

    // What start-up reads.
    const TAccountInfo inUse = settings.ReadAccountInUse();
    const std::vector<TAccountInfo> saved = settings.ReadAllSaved();
    (void)settings.FindSaved(inUse.Server, inUse.User);

    // Rewriting the list without removing anyone keeps every account as it read, but for
    // a carriage return inside a value, which every write turns into a blank.
    settings.RewriteSaved("", "\n", std::nullopt);
    const std::vector<TAccountInfo> rewritten = settings.ReadAllSaved();
    if (Written(rewritten) != Written(saved))
        std::abort();

    // Protecting the plain passwords changes how they are stored, not what they are (one too
    // long to be protected stays plain).
    settings.ProtectPlainPasswords();
    if (settings.ReadAccountInUse() != inUse || settings.ReadAllSaved() != rewritten)
        std::abort();

    // A value written reads back as written, less its line breaks and outer blanks.
    const std::string value = text.substr(0, 200);
    ini.WriteString("CALL", "Phone", value);
    if (ini.ReadString("CALL", "Phone", "") != Trimmed(value))
        std::abort();
    return 0;
}
