// Where the phone keeps its files. The settings file is "QuorelSIPPhone.ini" in the user's
// configuration folder ($XDG_CONFIG_HOME, else ~/.config, then "QuorelSIPPhone"), unless a
// file of that name already lies beside the executable (a portable copy keeps its settings
// with it) or the command line names one with --settings FILE.
#pragma once

#include <string>
#include <vector>

namespace quorel {

inline constexpr const char* kSettingsFileName = "QuorelSIPPhone.ini";

struct TSettingsPlaces {
    std::string ExecutableDir;  // folder of the running program
    std::string ConfigHome;     // $XDG_CONFIG_HOME, may be empty
    std::string Home;           // $HOME
};

// The places of this process, from its executable and environment.
TSettingsPlaces CurrentSettingsPlaces();

// The user's folder for the phone's own files (settings, key file).
std::string UserConfigDir(const TSettingsPlaces& Places);

// The settings file for these command-line arguments (without the program name).
// Throws std::invalid_argument for --settings without a file name.
std::string SettingsFilePath(const std::vector<std::string>& Args, const TSettingsPlaces& Places);

// The settings file when the command line names none; ProgramDir is the folder of the
// running program, the rest comes from the environment.
std::string DefaultSettingsFile(const std::string& ProgramDir);

}  // namespace quorel
