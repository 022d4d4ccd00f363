// The settings file reader against files written the way people and older programs write them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/inifile.h"

namespace quorel {
namespace {

class IniFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FDir = std::filesystem::temp_directory_path() /
               ("ini-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(FDir);
    }
    void TearDown() override { std::filesystem::remove_all(FDir); }

    TIniFile Write(const std::string& Text)
    {
        const std::string name = (FDir / "QuorelSIPPhone.ini").string();
        std::ofstream(name, std::ios::binary) << Text;
        return TIniFile(name);
    }

    std::filesystem::path FDir;
};

TEST_F(IniFileTest, NamesMatchWithoutCaseAndCrLfLinesRead)
{
    const TIniFile ini = Write("[account]\r\nServer=sip.example.org:5070\r\nPROXY = proxy.example.org \r\n"
                               "[ACCOUNT1]\r\nServer=other\r\n[Sip]\r\nlocalport=5080\r\n");
    EXPECT_EQ(ini.ReadString("ACCOUNT", "Server", "x"), "sip.example.org:5070");
    EXPECT_EQ(ini.ReadString("ACCOUNT", "Proxy", "x"), "proxy.example.org");
    EXPECT_EQ(ini.ReadString("ACCOUNT1", "SERVER", "x"), "other");
    EXPECT_EQ(ini.ReadString("ACCOUNT", "User", "none"), "none") << "a key of another section is not read";
    EXPECT_EQ(ini.ReadInteger("SIP", "LocalPort", 5075), 5080);
}

TEST_F(IniFileTest, IntegersAreDecimalOrHexAndAnythingElseIsTheDefault)
{
    struct TCase {
        const char* Value;
        int32_t Expected;
    };
    const TCase cases[] = {
        {"5080", 5080},  {"-7", -7},         {"0x13C4", 5060}, {"0XfF", 255}, {"0xFFFFFFFF", -1},
        {"", 42},        {"12abc", 42},      {"0x", 42},       {"0xG1", 42},  {"99999999999", 42},
        {" 17 ", 17},    {"0x100000000", 42}, {"+5", 42},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Value);
        EXPECT_EQ(Write(std::string("[SIP]\nLocalPort=") + c.Value + "\n").ReadInteger("SIP", "LocalPort", 42),
                  c.Expected);
    }
}

TEST_F(IniFileTest, MissingFileAndLongValues)
{
    EXPECT_EQ(TIniFile((FDir / "absent.ini").string()).ReadString("ACCOUNT", "User", "d"), "d");
    const std::string longValue(3000, 'a');
    EXPECT_EQ(Write("[CALL]\nPhone=" + longValue + "\n").ReadString("CALL", "Phone", "").size(), 2047u);
}

TEST_F(IniFileTest, TheFileBesideTheProgramWinsOverTheUsersOne)
{
    const std::string config = (FDir / "config").string();
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    const std::string programDir = (FDir / "bin").string();
    std::filesystem::create_directories(programDir);
    EXPECT_EQ(DefaultSettingsFile(programDir), config + "/QuorelSIPPhone/QuorelSIPPhone.ini");
    std::ofstream(programDir + "/QuorelSIPPhone.ini") << "[SIP]\n";
    EXPECT_EQ(DefaultSettingsFile(programDir), programDir + "/QuorelSIPPhone.ini");
    unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace quorel
