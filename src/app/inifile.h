// Reading the phone's settings file: "[SECTION]" lines open sections, "Key=Value" lines
// give values. Section and key names match without regard to case; lines may end in
// CR LF. The file is read afresh for each value, so a change made by another program is
// seen at once; a missing file or key reads as the default.
#pragma once

#include <cstdint>
#include <string>

namespace quorel {

class TIniFile {
public:
    explicit TIniFile(std::string AFileName) : FFileName(std::move(AFileName)) {}

    const std::string& FileName() const { return FFileName; }

    // The value, up to 2047 characters, or Default when the key is missing.
    std::string ReadString(const std::string& Section, const std::string& Key, const std::string& Default) const;
    // Decimal, or hexadecimal after "0x"; anything else reads as Default.
    int32_t ReadInteger(const std::string& Section, const std::string& Key, int32_t Default) const;

private:
    std::string FFileName;
};

// The settings file of the current user: QuorelSIPPhone.ini beside the program when one
// exists there (portable use), else in $XDG_CONFIG_HOME/QuorelSIPPhone (~/.config when
// unset). ProgramDir is the folder of the running program.
std::string DefaultSettingsFile(const std::string& ProgramDir);

}  // namespace quorel
