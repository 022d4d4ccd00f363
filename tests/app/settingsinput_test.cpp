// Settings files that fuzzing found the phone mishandled, kept as they were found
// (tests/data/fuzz/settings), and the rule each one broke.
#include <gtest/gtest.h>

#include <string>

#include "app/settings/phonesettings.h"
#include "apptest.h"

namespace quorel {
namespace {

using test::TTempDir;
using test::WriteFile;

const TPasswordKey kKey{42};

std::string Reproducer(const std::string& Name)
{
    return test::ReadFile(std::string(QUOREL_TESTDATA_DIR) + "/fuzz/settings/" + Name);
}

// A Count near 2^31 kept start-up reading the file for ever (and stepped past the largest
// integer while protecting the passwords).
TEST(SettingsInput, CountBeyondTheFileSectionsIsCutToThem)
{
    TTempDir dir;
    const std::string file = dir / "QuorelSIPPhone.ini";
    WriteFile(file, Reproducer("huge-count.ini"));
    TPhoneSettings settings(file, kKey);
    ASSERT_LE(settings.SavedCount(), 1);  // the file has one section
    EXPECT_EQ(settings.ReadAllSaved().size(), size_t(settings.SavedCount()));
    settings.ProtectPlainPasswords();
    // The list that an added account rewrites is the short one, and the new one ends it.
    const TAccountInfo added{"pbx", "alice", "pw", "", ""};
    settings.RewriteSaved("pbx", "alice", added);
    EXPECT_LE(settings.Ini().ReadInteger("ACCOUNT", "Count", 0), 2);
    ASSERT_FALSE(settings.ReadAllSaved().empty());
    EXPECT_EQ(settings.ReadAllSaved().back(), added);
}

// Counts a well-formed or merely untidy file may hold read as they stand.
TEST(SettingsInput, CountWithinTheFileSectionsReadsAsWritten)
{
    struct TCase {
        const char* Text;
        int32_t Count;
    };
    const TCase cases[] = {
        {"[ACCOUNT]\nCount=2\n[ACCOUNT1]\nServer=a\n[ACCOUNT2]\nServer=b\n", 2},
        // A missing numbered section reads as an empty account, as before.
        {"[ACCOUNT]\nCount=2\n[ACCOUNT1]\nServer=a\n[AUDIO]\nIn=x\n", 2},
        {"[ACCOUNT]\nCount=0\n", 0},
        {"[ACCOUNT]\nCount=-1\n", -1},
        {"[ACCOUNT]\nCount=5\n[ACCOUNT1]\nServer=a\n", 2},
    };
    for (const TCase& c : cases) {
        TTempDir dir;
        const std::string file = dir / "QuorelSIPPhone.ini";
        WriteFile(file, c.Text);
        EXPECT_EQ(TPhoneSettings(file, kKey).SavedCount(), c.Count) << c.Text;
    }
}

}  // namespace
}  // namespace quorel
