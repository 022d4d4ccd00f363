// quorel-cli: the command-line phone.
#include <QCoreApplication>
#include <QSocketNotifier>

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "app/cli/commands.h"
#include "app/cli/eventprinter.h"
#include "app/cli/options.h"
#include "app/cli/phone.h"
#include "app/inifile.h"
#include "app/settings/passwordcipher.h"
#include "app/settings/passwordkey.h"
#include "app/settings/settingspath.h"
#include "base/process.h"
#include "media/wavedevice.h"

using namespace quorel;
using namespace quorel::cli;

namespace {

// Consulted for the password when no --password-file is given, before the settings file.
constexpr const char* kPasswordVariable = "QUOREL_PASSWORD";
// Printed by --version.
constexpr const char* kVersion = "0.1";

// Both ends of a socket pair, -1 until main creates it: the signal handler writes to [1], and a
// notifier in the event loop reads [0].
int gSignalPipe[2] = {-1, -1};

void OnSignal(int)
{
    // The handler only writes one byte, which a signal handler may do; the phone's work runs later
    // in the event loop.
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(gSignalPipe[1], &byte, 1);
}

std::string ReadFileText(const std::string& FileName, const char* What)
{
    std::error_code error;
    // The error_code overload does not throw, so a missing path or a folder is reported as not
    // found.
    if (!std::filesystem::is_regular_file(FileName, error))
        throw TUsageError(std::string(What) + " not found: " + FileName);
    std::ifstream file(FileName, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    if (!file)
        throw TUsageError(std::string("cannot read ") + What + ": " + FileName);
    return text.str();
}

void CheckFile(const std::string& FileName, const char* What)
{
    std::error_code error;
    // An empty name means the option was not given and is accepted.
    if (!FileName.empty() && !std::filesystem::is_regular_file(FileName, error))
        throw TUsageError(std::string(What) + " not found: " + FileName);
}

// The password of the settings file's account. The window keeps it sealed under the user's
// key (in the secret store, or the key file beside the settings); older files hold it plain.
// A sealed password that cannot be opened is an error that names the account: registering
// without it could only be refused.
std::string SettingsPassword(const TIniFile& Ini, TEventPrinter& Printer)
{
    std::string value = Ini.ReadString("ACCOUNT", "Password", "");
    // A value that is not sealed is returned as it stands, even when empty.
    if (!TPasswordCipher::IsProtected(value))
        return value;
    const std::string account = Ini.ReadString("ACCOUNT", "User", "") + "@" + Ini.ReadString("ACCOUNT", "Server", "");
    const std::string instead =
        "; give --password-file FILE or set " + std::string(kPasswordVariable) + " to use it from here";
    const auto log = [&](const std::string& Text) { Printer.Info(Text); };
    try {
        const TObtainedKey key =
            ObtainPasswordKey(UserConfigDir(CurrentSettingsPlaces()) + "/QuorelSIPPhone.key", {value}, log);
        // A key that opens nothing leaves the optional empty and falls through to the error below.
        if (auto password = TPasswordCipher(key.Key).Unprotect(value))
            return *password;
    } catch (const TKeyUnavailable& e) {
        throw TUsageError("the password of " + account + " in " + Ini.FileName() +
                          " cannot be opened now: " + e.what() + instead);
    }
    throw TUsageError("the password of " + account + " in " + Ini.FileName() +
                      " cannot be opened with this user's key and must be entered again in the phone" + instead);
}

// Options first, then the settings file, then the defaults.
TAccountSettings CombineSettings(const TOptions& Options, const std::string& ProgramDir, TEventPrinter& Printer)
{
    if (!Options.ConfigFile.empty())
        CheckFile(Options.ConfigFile, "settings file");
    const TIniFile ini(Options.ConfigFile.empty() ? DefaultSettingsFile(ProgramDir) : Options.ConfigFile);
    TAccountSettings settings;
    // The settings file's account counts only when the options name no other server.
    const bool fromFile = Options.Server.empty() && Options.User.empty();
    const auto pick = [&](const std::string& Option, const char* Key) {
        return fromFile ? ini.ReadString("ACCOUNT", Key, "") : Option;
    };
    settings.Server = pick(Options.Server, "Server");
    settings.User = pick(Options.User, "User");
    if (!fromFile && (settings.Server.empty() || settings.User.empty()))
        throw TUsageError("give both --server and --user");
    if (settings.Server.empty() || settings.User.empty())
        throw TUsageError("no account: give --server and --user, or --config FILE with an account (" + ini.FileName() +
                          " has none)");
    // Proxy and STUN follow the same choice, so with options given the file's proxy is ignored
    // even when no --proxy is set.
    settings.Proxy = pick(Options.Proxy, "Proxy");
    settings.Stun = pick(Options.Stun, "STUN");
    if (!Options.PasswordFile.empty()) {
        const std::string text = ReadFileText(Options.PasswordFile, "password file");
        // Only the password file's first line counts, up to the first CR or LF.
        settings.Password = text.substr(0, text.find_first_of("\r\n"));
    } else if (auto password = EnvironmentVariable(kPasswordVariable)) {
        settings.Password = *password;
    } else if (fromFile) {
        settings.Password = SettingsPassword(ini, Printer);
    }
    // The --port option comes first, then the file, then the default port.
    settings.LocalPort = Options.Port ? *Options.Port : ini.ReadInteger("SIP", "LocalPort", kDefaultSipPort);
    settings.InDevice = Options.InDevice;
    settings.OutDevice = Options.OutDevice;
    // A negative index means no device option; the file's device name is then looked up instead.
    if (Options.InDevice < 0)
        settings.InDevice = FindWaveInDevice(ini.ReadString("AUDIO", "In", ""));
    if (Options.OutDevice < 0)
        settings.OutDevice = FindWaveOutDevice(ini.ReadString("AUDIO", "Out", ""));
    return settings;
}

void ChooseAudio(const TOptions& Options)
{
    CheckFile(Options.InFile, "capture file");
    TAudioSettings audio;
    audio.Backend = Options.Audio;
    audio.CaptureFile = Options.InFile;
    audio.PlaybackFile = Options.OutFile;
    // One file for the whole run: every call adds what was heard in it.
    audio.AppendPlayback = true;
    const IAudioBackendPtr backend = CreateAudioBackend(audio);
    // Installed before the device check, so the error below names the backend actually chosen.
    SetAudioBackend(backend);
    // Calls without sound would be connected all the same, in silence both ways.
    const bool noCapture = backend->GetCaptureDevices().empty();
    const bool noPlayback = backend->GetPlaybackDevices().empty();
    if (noCapture || noPlayback)
        throw TUsageError(std::string("no sound device: ") + backend->GetName() + " finds no " +
                          (noCapture && noPlayback ? "capture or playback"
                           : noCapture             ? "capture"
                                                   : "playback") +
                          " device (give --audio null for silence, or --audio file with --in and --out)");
}

}  // namespace

int main(int argc, char** argv)
{
    TOptions options;
    std::vector<TCommand> script;
    try {
        // Arguments after the program name; help and version print and leave before any file is
        // checked.
        options = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
        if (options.Help) {
            std::cout << UsageText();
            return kExitDone;
        }
        if (options.Version) {
            std::cout << "quorel-cli " << kVersion << "\n";
            return kExitDone;
        }
        CheckFile(options.PlayFile, "file to play");
        std::error_code error;
        // A record folder must already exist and be a folder.
        if (!options.RecordDir.empty() && !std::filesystem::is_directory(options.RecordDir, error))
            throw TUsageError("folder for recordings not found: " + options.RecordDir);
        const std::string text =
            options.ScriptFile.empty() ? options.Script : ReadFileText(options.ScriptFile, "script file");
        // The whole script is parsed before Qt starts, so a mistake ends the run with the usage
        // code and nothing is sent.
        script = ParseScript(text);
    } catch (const std::exception& e) {
        // The printer does not exist yet, so these errors go to the error stream directly, with
        // the program name before them.
        std::cerr << "quorel-cli: " << e.what() << "\nTry 'quorel-cli --help'.\n";
        return kExitUsage;
    }

    QCoreApplication app(argc, argv);
    TEventPrinter printer(options.Json, std::cout, std::cerr);
    TAccountSettings settings;
    try {
        ChooseAudio(options);
        // Runs after QCoreApplication exists, as applicationDirPath needs it.
        settings = CombineSettings(options, QCoreApplication::applicationDirPath().toStdString(), printer);
    } catch (const std::exception& e) {
        printer.Error(e.what());
        return kExitUsage;
    }

    // Ctrl-C and a polite kill end calls and the registration before leaving.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gSignalPipe) != 0) {
        printer.Error("cannot set up signal handling");
        return kExitUsage;
    }
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    // With SIGPIPE ignored, a reader that closes the output pipe causes failed writes instead of
    // ending the process at once.
    std::signal(SIGPIPE, SIG_IGN);

    TCliPhone phone(options, settings, printer);
    QSocketNotifier signalNotifier(gSignalPipe[0], QSocketNotifier::Read);
    // Empties the pipe of one byte and asks the phone to end its calls; tied to the phone so that
    // it stops once the phone is destroyed.
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &phone, [&] {
        char byte;
        [[maybe_unused]] const ssize_t n = ::read(gSignalPipe[0], &byte, 1);
        phone.Interrupt();
    });
    try {
        // True when a script came from --script or a file, even if it held no commands.
        phone.Start(std::move(script), !options.Script.empty() || !options.ScriptFile.empty());
    } catch (const TStartError& e) {
        printer.Error(e.what());
        // A start failure carries its own exit code.
        return e.Code;
    }
    return app.exec();
}
