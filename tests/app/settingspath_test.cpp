// Where the settings file is looked for: --settings, a portable copy beside the program,
// the user's configuration folder.
#include <gtest/gtest.h>

#include "app/settings/settingspath.h"
#include "apptest.h"

namespace quorel {
namespace {

TEST(SettingsPath, ChoosesTheFileByOptionPortableCopyAndConfigFolder)
{
    test::TTempDir dir;
    std::filesystem::create_directories(dir.Path() / "bin");
    // The places are, in order: the program folder, the XDG configuration folder and the home
    // folder.
    const TSettingsPlaces places{dir / "bin", dir / "xdg", dir / "home"};

    EXPECT_EQ(SettingsFilePath({}, places), dir / "xdg/QuorelSIPPhone/QuorelSIPPhone.ini");
    // An empty or relative XDG folder is ignored, and the file falls back to home/.config.
    EXPECT_EQ(SettingsFilePath({}, {dir / "bin", "", dir / "home"}),
              dir / "home/.config/QuorelSIPPhone/QuorelSIPPhone.ini");
    EXPECT_EQ(SettingsFilePath({}, {dir / "bin", "relative/xdg", dir / "home"}),
              dir / "home/.config/QuorelSIPPhone/QuorelSIPPhone.ini");

    // Once the program folder holds the file, even an empty one, that copy wins, and an argument
    // other than --settings does not change this.
    test::WriteFile(dir / "bin/QuorelSIPPhone.ini", "");
    EXPECT_EQ(SettingsFilePath({"sip:200@example.org"}, places), dir / "bin/QuorelSIPPhone.ini");

    // --settings takes either the next argument or the text after '=', ahead of every other place.
    EXPECT_EQ(SettingsFilePath({"--settings", "/tmp/other.ini"}, places), "/tmp/other.ini");
    EXPECT_EQ(SettingsFilePath({"--settings=/tmp/x.ini"}, places), "/tmp/x.ini");
    // A missing or empty value throws std::invalid_argument.
    EXPECT_THROW(SettingsFilePath({"--settings"}, places), std::invalid_argument);
    EXPECT_THROW(SettingsFilePath({"--settings="}, places), std::invalid_argument);
}

}  // namespace
}  // namespace quorel
