// The command-line phone run as a person runs it, as a separate process, against baresip
// through Kamailio: a script, a prompt fed through a pipe, an answering machine, and the
// failures a user meets first (refused registration, silent server, port in use).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <regex>

#include "interop/calls/calllab.h"
#include "support/sippeer.h"

namespace quorel {
namespace {

using namespace std::chrono_literals;

// quorel-cli for a user of the proxy, with the password in a file of the scratch folder
// and the silent audio back end.
class TCli {
public:
    TCli(const lab::TProxy& Proxy, const std::string& User, const std::string& Password)
        : FPort(test::FreeUdpPort())
    {
        const std::string passwordFile = FDir.Path() + "/password";
        std::ofstream(passwordFile) << Password << "\n";
        FArgs = {QUOREL_CLI_PATH, "--server", Proxy.Server(), "--user", User, "--password-file", passwordFile,
                 "--port", std::to_string(FPort), "--audio", "null", "--register-timeout", "10"};
    }

    // Runs with Extra arguments to the end; what it printed, and its exit code.
    std::pair<std::string, int> Run(const std::vector<std::string>& Extra, const std::string& Input = "")
    {
        std::string command;
        if (!Input.empty()) {
            std::ofstream(FDir.Path() + "/input") << Input;
            command = "cat " + FDir.Path() + "/input | ";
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

private:
    std::vector<std::string> Args(const std::vector<std::string>& Extra) const
    {
        std::vector<std::string> args = FArgs;
        args.insert(args.end(), Extra.begin(), Extra.end());
        return args;
    }

    lab::TScratchDir FDir;
    int FPort;
    std::vector<std::string> FArgs;
};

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
    const auto [out, code] = alice.Run(
        {"-e", "call bob; wait answered 10; dtmf 12# info; hold; wait 1; resume; wait 1; message bob \"hi bob\"; "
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
    ASSERT_TRUE(lab::WaitUntil([&] { return cli->Log().find("\"event\":\"registered\"") != std::string::npos; },
                               10s))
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

}  // namespace
}  // namespace quorel
