/*
 * Works out which settings file to use from the command line, the program's folder and the
 * environment. CurrentSettingsPlaces takes the folder from the /proc/self/exe link, and
 * DefaultSettingsFile from its caller; both read XDG_CONFIG_HOME and HOME from the environment.
 * SettingsFilePath then tries --settings, then a file beside the program, then the user's
 * configuration folder.
 */
#include "app/settings/settingspath.h"

#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "base/process.h"

namespace quorel {

namespace {

TSettingsPlaces EnvironmentPlaces(const std::string& ProgramDir)
{
    TSettingsPlaces places;
    places.ExecutableDir = ProgramDir;
    places.ConfigHome = EnvironmentValue("XDG_CONFIG_HOME");
    places.Home = EnvironmentValue("HOME");
    return places;
}

}  // namespace

TSettingsPlaces CurrentSettingsPlaces()
{
    std::error_code ec;
    // When the link cannot be read, ec is set and the folder stays empty, so SettingsFilePath
    // skips the file beside the program.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return EnvironmentPlaces(ec ? std::string() : exe.parent_path().string());
}

std::string DefaultSettingsFile(const std::string& ProgramDir)
{
    return SettingsFilePath({}, EnvironmentPlaces(ProgramDir));
}

std::string UserConfigDir(const TSettingsPlaces& Places)
{
    // The desktop's rule: a relative XDG_CONFIG_HOME is invalid and ignored.
    std::filesystem::path base;
    // Example: ConfigHome "conf" with Home "/home/u" gives "/home/u/.config/QuorelSIPPhone"; an
    // empty Home gives the relative ".config/QuorelSIPPhone".
    if (!Places.ConfigHome.empty() && Places.ConfigHome.front() == '/')
        base = Places.ConfigHome;
    else
        base = std::filesystem::path(Places.Home) / ".config";
    return (base / "QuorelSIPPhone").string();
}

std::string SettingsFilePath(const std::vector<std::string>& Args, const TSettingsPlaces& Places)
{
    // The first --settings, in either form, decides; any later one is not looked at.
    for (size_t i = 0; i < Args.size(); ++i) {
        if (Args[i] == "--settings") {
            if (i + 1 >= Args.size() || Args[i + 1].empty())
                throw std::invalid_argument("--settings needs a file name");
            return Args[i + 1];
        }
        // rfind at position 0 is a prefix test; 11 is the length of "--settings=", so
        // "--settings=a.ini" gives "a.ini".
        if (Args[i].rfind("--settings=", 0) == 0) {
            std::string file = Args[i].substr(11);
            if (file.empty())
                throw std::invalid_argument("--settings needs a file name");
            return file;
        }
    }
    if (!Places.ExecutableDir.empty()) {
        const auto beside = std::filesystem::path(Places.ExecutableDir) / kSettingsFileName;
        std::error_code ec;
        // With an error code this gives false instead of throwing, so a missing or unreadable
        // entry falls through to the user's folder.
        if (std::filesystem::is_regular_file(beside, ec))
            return beside.string();
    }
    return (std::filesystem::path(UserConfigDir(Places)) / kSettingsFileName).string();
}

}  // namespace quorel
