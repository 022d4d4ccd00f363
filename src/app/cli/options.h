// The command line of the command-line phone.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/lines/phonedefaults.h"

namespace quorel::cli {

// A mistake on the command line; the program shows it and leaves with exit code 1.
class TUsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct TOptions {
    // Account; empty values are taken from the settings file.
    std::string Server, User, Proxy, Stun;
    std::string PasswordFile;
    std::optional<int32_t> Port;
    std::string ConfigFile;  // empty: the default settings file
    int32_t RtpPortMin = kDefaultRtpPortMin, RtpPortMax = kDefaultRtpPortMax;
    double RegisterTimeout = 30;

    std::string Script;                // from -e, one or more joined by ";"
    std::string ScriptFile;            // from -f
    std::optional<double> AutoAnswer;  // seconds before answering
    std::string PlayFile;              // played into every auto-answered call
    std::string RecordDir;             // every auto-answered call is recorded into a file of its own here

    std::string Audio = "portaudio";  // portaudio, null or file
    std::string InFile, OutFile;
    int32_t InDevice = -1, OutDevice = -1;
    std::string Dtmf = "rfc2833";  // inband, rfc2833 or info

    bool Json = false;
    bool SipLog = false;
    bool Help = false;
    bool Version = false;
};

// Throws TUsageError naming the option that is wrong.
TOptions ParseOptions(const std::vector<std::string>& Args);

std::string UsageText();

}  // namespace quorel::cli
