// The command-line phone run as a person runs it, as a separate process, against baresip
// through Kamailio: a script, a prompt fed through a pipe, an answering machine, and the
// failures a user meets first (refused registration, silent server, port in use).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "app/settings/phonesettings.h"
#include "interop/calls/calllab.h"
#include "support/audio.h"
#include "support/sippeer.h"

namespace quorel {
namespace {

using namespace std::chrono_literals;

// quorel-cli for a user of the proxy, with the password in a file of the scratch folder
// and the silent audio back end.
class TCli {
public:
    TCli(const lab::TProxy& Proxy, const std::string& User, const std::string& Password) : FPort(test::FreeUdpPort())
    {
        const std::string passwordFile = FDir.Path() + "/password";
        std::ofstream(passwordFile) << Password << "\n";
        FArgs = {QUOREL_CLI_PATH,
                 "--server",
                 Proxy.Server(),
                 "--user",
                 User,
                 "--password-file",
                 passwordFile,
                 "--port",
                 std::to_string(FPort),
                 "--audio",
                 "null",
                 "--register-timeout",
                 "10"};
    }

    // quorel-cli with the account of the settings file Config only; Environment (NAME=VALUE
    // words) comes before it on the command line.
    TCli(const std::string& Config, const std::string& Environment) : FPort(test::FreeUdpPort()), FEnv(Environment)
    {
        FArgs = {QUOREL_CLI_PATH, "--config",           Config, "--port", std::to_string(FPort), "--audio",
                 "null",          "--register-timeout", "10"};
    }

    // Runs with Extra arguments to the end; what it printed, and its exit code.
    std::pair<std::string, int> Run(const std::vector<std::string>& Extra, const std::string& Input = "")
    {
        std::string command = FEnv.empty() ? "" : "env " + FEnv + " ";
        if (!Input.empty()) {
            std::ofstream(FDir.Path() + "/input") << Input;
            command = "cat " + FDir.Path() + "/input | " + command;
        }
        for (const std::string& arg : Args(Extra))
            command += "'" + arg + "' ";
        if (Input.empty())
            command += "< /dev/null ";
        const std::string out = lab::RunCapture(command + "2>&1; echo \"exit=$?\"");
        const size_t mark = out.rfind("exit=");
        return {out.substr(0, mark), mark == std::string::npos ? -1 : std::stoi(out.substr(mark + 5))};
    }

    // Starts it in the background with Extra arguments.
    std::unique_ptr<lab::TProcess> Start(const std::vector<std::string>& Extra)
    {
        return std::make_unique<lab::TProcess>(Args(Extra), FDir.Path() + "/cli.log");
    }

    int Port() const { return FPort; }
    const std::string& Dir() const { return FDir.Path(); }

private:
    std::vector<std::string> Args(const std::vector<std::string>& Extra) const
    {
        std::vector<std::string> args = FArgs;
        args.insert(args.end(), Extra.begin(), Extra.end());
        return args;
    }

    lab::TScratchDir FDir;
    int FPort;
    std::string FEnv;
    std::vector<std::string> FArgs;
};

// The samples of a WAV file (any encoding sox reads) at 8 kHz; none when sox cannot read it.
std::vector<int16_t> WavSamples(const std::string& Path)
{
    const std::string raw = Path + ".raw";
    if (std::system(("sox '" + Path + "' -t raw -e signed -b 16 -r 8000 -c 1 '" + raw + "' 2>/dev/null").c_str()) != 0)
        return {};
    const std::vector<uint8_t> bytes = test::ReadBytes(raw);
    return test::Samples(bytes.data(), bytes.size());
}

// The stretches of Seconds in Samples that hold a tone of Hz (by its zero crossings) above
// a quiet level.
int ToneStretches(const std::vector<int16_t>& Samples, double Hz, double Seconds = 0.25)
{
    const size_t size = size_t(Seconds * 8000);
    int count = 0;
    for (size_t first = 0; first + size <= Samples.size(); first += size)
        if (test::Rms(Samples, first, first + size) > 500 &&
            std::abs(test::ToneFrequency(Samples, first, first + size, 8000) - Hz) < Hz * 0.05)
            ++count;
    return count;
}

// The values of field Name of the JSON events called Event in a log, in order.
std::vector<std::string> EventValues(const std::string& Log, const std::string& Event, const std::string& Name)
{
    std::vector<std::string> values;
    std::istringstream lines(Log);
    std::string line;
    const std::string key = "\"" + Name + "\":\"";
    while (std::getline(lines, line)) {
        if (line.find("\"event\":\"" + Event + "\"") == std::string::npos)
            continue;
        const size_t p = line.find(key);
        if (p != std::string::npos)
            values.push_back(line.substr(p + key.size(), line.find('"', p + key.size()) - p - key.size()));
    }
    return values;
}

// The events of a text output, by name, in order.
std::vector<std::string> EventNames(const std::string& Output)
{
    static const std::regex line(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (\S+))");
    std::vector<std::string> names;
    std::istringstream lines(Output);
    std::string text;
    std::smatch match;
    while (std::getline(lines, text))
        if (std::regex_search(text, match, line))
            names.push_back(match[1]);
    return names;
}

bool Contains(const std::vector<std::string>& Names, const std::vector<std::string>& InOrder)
{
    auto at = Names.begin();
    for (const std::string& name : InOrder) {
        at = std::find(at, Names.end(), name);
        if (at == Names.end())
            return false;
        ++at;
    }
    return true;
}

class CliTest : public ::testing::Test {
protected:
    lab::TProxy Proxy;
};

TEST_F(CliTest, ScriptCallsBaresipSendsDigitsByInfoHoldsAndHangsUp)
{
    lab::TBaresip bob(Proxy, "bob", "bob-secret");
    TCli alice(Proxy, "alice", "alice-secret");
    const auto [out, code] =
        alice.Run({"-e",
                   "call bob; wait answered 10; dtmf 12# info; hold; wait 1; resume; wait 1; message bob \"hi bob\"; "
                   "hangup; wait bye 10"});
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(Contains(EventNames(out), {"started", "registered", "calling", "answered", "updated", "updated",
                                           "message-sent", "bye", "stopped"}))
        << out;
    EXPECT_FALSE(bob.WaitEvent("CALL_ESTABLISHED").empty()) << bob.Log();
    // Every event of the call has been read once baresip reports its end.
    EXPECT_FALSE(bob.WaitEvent("CALL_CLOSED").empty()) << bob.Log();
    std::string digits;
    for (const std::string& event : bob.Events())
        if (event.find("CALL_DTMF_START") != std::string::npos) {
            const size_t p = event.find("\"param\":\"");
            digits += event.substr(p + 9, 1);
        }
    EXPECT_EQ(digits, "12#") << bob.Log();
}

TEST_F(CliTest, ACallThatIsRefusedEndsTheScriptWithCode3ButOurOwnHangupDoesNot)
{
    lab::TBaresip bob(Proxy, "bob", "bob-secret", "manual");
    TCli alice(Proxy, "alice", "alice-secret");
    std::thread refuse([&] {
        if (!bob.WaitEvent("CALL_INCOMING").empty())
            bob.Command("hangup");
    });
    auto [out, code] = alice.Run({"-e", "call bob; wait answered 10; hangup"});
    refuse.join();
    EXPECT_EQ(code, 3) << out;
    EXPECT_TRUE(Contains(EventNames(out), {"calling", "call-failed", "stopped"})) << out;

    // Giving up on a call that still rings is no failure.
    std::tie(out, code) = alice.Run({"-e", "call bob; wait ringing 10; hangup; wait bye 10"});
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(Contains(EventNames(out), {"calling", "ringing", "bye", "stopped"})) << out;
}

TEST_F(CliTest, PromptThroughAPipeReportsMistakesAndCarriesOn)
{
    lab::TBaresip bob(Proxy, "bob", "bob-secret");
    TCli alice(Proxy, "alice", "alice-secret");
    const auto [out, code] = alice.Run(
        {}, "status\nfrobnicate\ncall 12 34\nline 7\ncall bob\nwait answered 10\nlines\nhangup\nwait bye 10\nquit\n");
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("error message=\"unknown command: \\\"frobnicate\\\" (type help for the list)\""),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("error message=\"usage: call NUMBER\""), std::string::npos) << out;
    EXPECT_NE(out.find("bad line number"), std::string::npos) << out;
    EXPECT_NE(out.find("account: alice@" + Proxy.Server() + " registered"), std::string::npos) << out;
    EXPECT_NE(out.find("* line 1: active to bob"), std::string::npos) << out;
    EXPECT_TRUE(Contains(EventNames(out), {"registered", "calling", "answered", "bye", "stopped"})) << out;
}

TEST_F(CliTest, AutoAnswerTakesBaresipsCallAndLeavesCleanlyOnSigterm)
{
    lab::TBaresip bob(Proxy, "bob", "bob-secret");
    TCli alice(Proxy, "alice", "alice-secret");
    const auto cli = alice.Start({"--auto-answer=0.5", "--json"});
    ASSERT_TRUE(lab::WaitUntil([&] { return cli->Log().find("\"event\":\"registered\"") != std::string::npos; }, 10s))
        << cli->Log();
    bob.Command("dial", "sip:alice@127.0.0.1");
    EXPECT_FALSE(bob.WaitEvent("CALL_ESTABLISHED").empty()) << bob.Log() << cli->Log();
    bob.Command("hangup");
    ASSERT_TRUE(lab::WaitUntil([&] { return cli->Log().find("\"event\":\"bye\"") != std::string::npos; }, 10s))
        << cli->Log();
    cli->Stop();
    const std::string log = cli->Log();
    for (const char* event : {"incoming", "answered", "bye", "stopped"})
        EXPECT_NE(log.find(std::string("\"event\":\"") + event + "\""), std::string::npos) << event << "\n" << log;
    EXPECT_NE(log.find("\"from\":\"bob\""), std::string::npos) << log;
}

TEST_F(CliTest, StartUpFailuresSayWhatIsWrongWithTheirExitCode)
{
    TCli wrongPassword(Proxy, "alice", "not-her-secret");
    auto [out, code] = wrongPassword.Run({"-e", "status"});
    EXPECT_EQ(code, 2) << out;
    EXPECT_NE(out.find("registration failed: alice@" + Proxy.Server() + ": 401 Unauthorized"), std::string::npos)
        << out;

    test::TSipPeer silent;  // a server that never answers
    const std::string silentServer = "127.0.0.1:" + std::to_string(silent.Port());
    TCli unanswered(Proxy, "alice", "alice-secret");
    std::tie(out, code) = unanswered.Run({"--server", silentServer, "--register-timeout", "1", "-e", "status"});
    EXPECT_EQ(code, 2) << out;
    EXPECT_NE(out.find("registration failed: alice@" + silentServer + ": no answer from " + silentServer),
              std::string::npos)
        << out;

    TCli busyPort(Proxy, "alice", "alice-secret");
    test::TSipPeer taken;
    std::tie(out, code) = busyPort.Run({"--port", std::to_string(taken.Port()), "-e", "status"});
    EXPECT_EQ(code, 1) << out;
    EXPECT_NE(out.find("cannot use SIP port " + std::to_string(taken.Port())), std::string::npos) << out;
}

// An answering machine in one line: every call from baresip is answered and recorded into
// a GSM WAV file of its own in the folder given, named by the phone, never by the caller.
TEST_F(CliTest, AutoAnswerRecordsEachCallIntoAGsmWavFileOfItsOwn)
{
    lab::TBaresip bob(Proxy, "bob", "bob-secret");
    TCli alice(Proxy, "alice", "alice-secret");
    const std::string folder = alice.Dir() + "/calls";
    std::filesystem::create_directory(folder);
    const std::string heard = alice.Dir() + "/heard.wav";
    const auto cli = alice.Start({"--auto-answer", "--record", folder, "--json", "--audio", "file", "--out", heard});
    ASSERT_TRUE(lab::WaitUntil([&] { return cli->Log().find("\"event\":\"registered\"") != std::string::npos; }, 10s))
        << cli->Log();

    for (int call = 1; call <= 2; ++call) {
        SCOPED_TRACE("call " + std::to_string(call));
        bob.Command("dial", "sip:alice@127.0.0.1");
        ASSERT_TRUE(
            lab::WaitUntil([&] { return int(EventValues(cli->Log(), "recording", "file").size()) == call; }, 30s))
            << cli->Log() << bob.Log();
        // Two seconds of bob's tone played on our side, then bob hangs up.
        ASSERT_TRUE(lab::WaitUntil([&] { return test::PlayedSamples(heard).size() >= 16000; }, 30s)) << cli->Log();
        bob.Command("hangup");
        ASSERT_TRUE(
            lab::WaitUntil([&] { return int(EventValues(cli->Log(), "recorded", "file").size()) == call; }, 30s))
            << cli->Log();
        std::filesystem::remove(heard);  // the next call writes it afresh
    }
    cli->Stop();

    const std::vector<std::string> files = EventValues(cli->Log(), "recorded", "file");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_NE(files[0], files[1]);
    EXPECT_EQ(EventValues(cli->Log(), "recording", "file"), files);
    static const std::regex name(R"(call-\d{8}-\d{6}-\d+\.wav)");
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        EXPECT_EQ(std::filesystem::path(file).parent_path(), folder);
        EXPECT_TRUE(std::regex_match(std::filesystem::path(file).filename().string(), name));
        EXPECT_EQ(test::SoxInfo("-e", file), "GSM");
        EXPECT_EQ(test::SoxInfo("-r", file), "8000");
        EXPECT_EQ(test::SoxInfo("-c", file), "1");
        const std::vector<uint8_t> bytes = test::ReadBytes(file);
        ASSERT_GE(bytes.size(), 48u + 25 * 65) << "a second at least";
        EXPECT_EQ((bytes.size() - 48) % 65, 0u) << "whole GSM blocks after the header";
        // Our side sent silence: the recording is bob's 440 Hz tone at half its level.
        EXPECT_GE(ToneStretches(WavSamples(file), 440), 4) << "a second of bob's tone";
    }
}

// The script plays a 1 kHz WAV file into a call to baresip, which records it.
TEST_F(CliTest, AWavFilePlayedIntoTheCallIsWhatBaresipRecords)
{
    lab::TBaresip bob(Proxy, "bob", "bob-secret");
    TCli alice(Proxy, "alice", "alice-secret");
    const std::string clip = alice.Dir() + "/clip.wav";
    test::WriteBytes(clip, test::CallWav(test::Tone(1000, 8000, 2 * 8000)));
    const auto [out, code] =
        alice.Run({"-e", "call bob; wait answered 10; play " + clip + "; wait played 20; hangup; wait bye 10"});
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(Contains(EventNames(out), {"answered", "played", "bye"})) << out;
    const std::vector<std::string> names = EventNames(out);
    EXPECT_EQ(std::count(names.begin(), names.end(), "played"), 1) << "the end of the clip is told once\n" << out;
    ASSERT_FALSE(bob.WaitEvent("CALL_CLOSED").empty()) << bob.Log();
    std::vector<int16_t> received;
    ASSERT_TRUE(lab::WaitUntil([&] {
        received = WavSamples(bob.ReceivedAudio());
        return ToneStretches(received, 1000) >= 6;
    })) << "baresip recorded "
        << received.size() << " samples, with " << ToneStretches(received, 1000) << " stretches of the 1 kHz tone";
}

// In-band keys: a second command-line phone hears and reports the digits that the first
// plays as tones into the call.
TEST_F(CliTest, InBandDigitsAreDetectedByASecondPhone)
{
    TCli carol(Proxy, "carol", "carol-secret");
    const auto listener = carol.Start({"--auto-answer", "--json"});
    ASSERT_TRUE(
        lab::WaitUntil([&] { return listener->Log().find("\"event\":\"registered\"") != std::string::npos; }, 10s))
        << listener->Log();
    TCli alice(Proxy, "alice", "alice-secret");
    const auto [out, code] = alice.Run({"-e",
                                        "call carol; wait answered 10; wait 0.5; dtmf 159#0 inband; wait played 20; "
                                        "wait 0.5; hangup; wait bye 10"});
    EXPECT_EQ(code, 0) << out;
    ASSERT_TRUE(lab::WaitUntil([&] { return listener->Log().find("\"event\":\"bye\"") != std::string::npos; }, 10s))
        << listener->Log();
    std::string digits;
    for (const std::string& digit : EventValues(listener->Log(), "dtmf", "digit"))
        digits += digit;
    EXPECT_EQ(digits, "159#0") << listener->Log() << out;
}

// Two calls joined in a conference: bob hears carol, whom only our phone connects to him
// (our own microphone is silent).
TEST_F(CliTest, ConferenceLetsTwoCalledPhonesHearEachOther)
{
    lab::TBaresip bob(Proxy, "bob", "bob-secret");
    lab::TBaresip carol(Proxy, "carol", "carol-secret");
    TCli alice(Proxy, "alice", "alice-secret");
    const auto [out, code] =
        alice.Run({"-e",
                   "call bob; wait answered 10; call carol; wait answered 10; conference on; wait 3; conference off; "
                   "hangup; wait bye 10; line 1; hangup; wait bye 10"});
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(Contains(EventNames(out), {"answered", "answered", "conference", "conference", "bye", "bye"})) << out;
    EXPECT_NE(out.find("conference state=on calls=2"), std::string::npos) << out;
    ASSERT_FALSE(bob.WaitEvent("CALL_CLOSED").empty()) << bob.Log();
    std::vector<int16_t> received;
    EXPECT_TRUE(lab::WaitUntil([&] {
        received = WavSamples(bob.ReceivedAudio());
        return ToneStretches(received, 440) >= 6;
    })) << "bob recorded "
        << received.size() << " samples, with " << ToneStretches(received, 440) << " stretches of carol's tone";
}

// The settings file the window writes keeps the password sealed; the command-line phone
// opens it with the same per-user key and registers.
TEST_F(CliTest, ThePasswordTheWindowSealedInTheSettingsFileRegisters)
{
    lab::TScratchDir home;
    const std::string configHome = home.Path() + "/config";
    const TPasswordKey key = ReadOrCreateKeyFile(configHome + "/QuorelSIPPhone/QuorelSIPPhone.key");
    const std::string config = home.Path() + "/QuorelSIPPhone.ini";
    {
        TPhoneSettings settings(config, key);
        settings.WriteAccountInUse({Proxy.Server(), "alice", "alice-secret", "", ""});
    }
    ASSERT_EQ(lab::ReadFile(config).find("alice-secret"), std::string::npos) << "the window seals it";
    ASSERT_NE(lab::ReadFile(config).find(kProtectedPrefix), std::string::npos);

    // No secret store answers (no session bus, none to start): the key file of this user's
    // folder holds the key.
    const std::string noStore = "-u DISPLAY -u QUOREL_PASSWORD DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent ";
    const std::string env = noStore + "XDG_CONFIG_HOME=" + configHome;
    TCli alice(config, env);
    auto [out, code] = alice.Run({"-e", "status"});
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("account: alice@" + Proxy.Server() + " registered"), std::string::npos) << out;

    // The key is out of reach (the key file deleted, or the store that keeps it locked): an
    // error that names the account, no attempt with a wrong password, and no new key that
    // would leave the sealed password unreadable for good.
    lab::TScratchDir other;
    TCli stranger(config, noStore + "XDG_CONFIG_HOME=" + other.Path());
    std::tie(out, code) = stranger.Run({"-e", "status"});
    EXPECT_EQ(code, 1) << out;
    EXPECT_NE(out.find("the password of alice@" + Proxy.Server() + " in " + config + " cannot be opened"),
              std::string::npos)
        << out;
    EXPECT_FALSE(std::filesystem::exists(other.Path() + "/QuorelSIPPhone/QuorelSIPPhone.key"));
}

}  // namespace
}  // namespace quorel
