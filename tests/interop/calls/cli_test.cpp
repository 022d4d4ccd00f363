// The command-line phone run as a person runs it, as a separate process, against baresip
// through Kamailio: a script, a prompt fed through a pipe, an answering machine, and the
// failures a user meets first (refused registration, silent server, port in use).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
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

    // Runs with Extra arguments to the end (killed after two minutes: a phone that does not
    // leave by itself); what it printed, and its exit code.
    std::pair<std::string, int> Run(const std::vector<std::string>& Extra, const std::string& Input = "")
    {
        std::string command = "timeout -s KILL 120 " + std::string(FEnv.empty() ? "" : "env " + FEnv + " ");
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

    // Runs at a terminal of its own with Extra arguments, typing Lines one by one (a second
    // apart, after Lines[0]'s wait); what the terminal showed.
    std::string RunAtTerminal(const std::vector<std::string>& Extra, const std::vector<std::string>& Lines)
    {
        std::string typing = "(";
        for (const std::string& line : Lines)
            typing += "echo '" + line + "'; sleep 1; ";
        std::string command;
        for (const std::string& arg : Args(Extra))
            command += arg + " ";
        return lab::RunCapture("timeout -s KILL 120 sh -c \"" + typing + ") | script -qefc '" + command +
                               "' /dev/null\" 2>&1");
    }

    // Starts it in the background with Extra arguments, reading Input.
    std::unique_ptr<lab::TProcess> Start(const std::vector<std::string>& Extra, const std::string& Input = "/dev/null")
    {
        return std::make_unique<lab::TProcess>(Args(Extra), FDir.Path() + "/cli.log", Input);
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

// quorel-cli at its prompt, its standard input a pipe that the test types into.
class TPromptSession {
public:
    TPromptSession(TCli& Cli, const std::vector<std::string>& Extra)
    {
        const std::string fifo = Cli.Dir() + "/typed";
        std::filesystem::remove(fifo);
        if (::mkfifo(fifo.c_str(), 0600) != 0)
            throw std::runtime_error("cannot make " + fifo);
        // Open both ways, so that neither side waits for the other to open it.
        FInput = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        Process = Cli.Start(Extra, fifo);
    }
    ~TPromptSession() { EndInput(); }
    TPromptSession(const TPromptSession&) = delete;
    TPromptSession& operator=(const TPromptSession&) = delete;

    void Type(const std::string& Line)
    {
        const std::string text = Line + "\n";
        ASSERT_EQ(::write(FInput, text.data(), text.size()), ssize_t(text.size()));
    }
    // What a user's Ctrl-D does.
    void EndInput()
    {
        if (FInput >= 0)
            ::close(FInput);
        FInput = -1;
    }
    bool WaitFor(const std::string& Text, std::chrono::milliseconds Timeout = 10s)
    {
        return lab::WaitUntil([&] { return Log().find(Text) != std::string::npos; }, Timeout);
    }
    std::string Log() const { return Process->Log(); }

    std::unique_ptr<lab::TProcess> Process;

private:
    int FInput = -1;
};

// How many events of Type baresip has reported so far.
int EventCount(lab::TBaresip& Phone, const std::string& Type)
{
    int count = 0;
    for (const std::string& event : Phone.Events())
        count += event.find("\"type\":\"" + Type + "\"") != std::string::npos ? 1 : 0;
    return count;
}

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

// The values of field Name of the JSON events called Event in a log, in order; a number
// or truth value as JSON writes it, a text without its quotes.
std::vector<std::string> EventValues(const std::string& Log, const std::string& Event, const std::string& Name)
{
    std::vector<std::string> values;
    std::istringstream lines(Log);
    std::string line;
    const std::string key = "\"" + Name + "\":";
    while (std::getline(lines, line)) {
        if (line.find("\"event\":\"" + Event + "\"") == std::string::npos)
            continue;
        size_t p = line.find(key);
        if (p == std::string::npos)
            continue;
        p += key.size();
        if (line[p] == '"')
            values.push_back(line.substr(p + 1, line.find('"', p + 1) - p - 1));
        else
            values.push_back(line.substr(p, line.find_first_of(",}", p) - p));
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
    // Whether a phone started with --json reported its registration within 10 s.
    template <typename TPhone>
    static bool Registered(TPhone& Phone)
    {
        return lab::WaitUntil([&] { return Phone.Log().find("\"event\":\"registered\"") != std::string::npos; }, 10s);
    }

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
    EXPECT_TRUE(Contains(EventNames(out), {"started", "registered", "calling", "answered", "dtmf-sent", "held",
                                           "resumed", "message-sent", "bye", "stopped"}))
        << out;
    EXPECT_NE(out.find(" dtmf-sent line=1 digits=12# method=info\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" bye line=1 reason=\"hung up\"\n"), std::string::npos) << out;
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
        {},
        "wait registered 10\nstatus\nfrobnicate\ncall 12 34\nline 7\ncall bob\nwait answered 10\nlines\nhangup\nwait "
        "bye 10\nquit\n");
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

// At a terminal the prompt comes once a command's output is done, not before it.
TEST_F(CliTest, AtATerminalThePromptFollowsTheOutput)
{
    TCli alice(Proxy, "alice", "alice-secret");
    const std::string out = alice.RunAtTerminal({}, {"wait registered 10", "status", "lines", "quit"});
    EXPECT_NE(out.find("current line: 1\r\n> "), std::string::npos) << out;
    EXPECT_NE(out.find("  line 6: free\r\n> "), std::string::npos) << out;
    EXPECT_EQ(out.find("> account:"), std::string::npos) << out;
    EXPECT_EQ(out.find("> * line 1:"), std::string::npos) << out;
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

// Every way of leaving ends the calls that still ring, before the phone un-registers: ours
// with a CANCEL, bob's with "480 Temporarily Unavailable"; baresip sees each call close.
TEST_F(CliTest, EveryWayOfLeavingEndsTheCallsThatRing)
{
    lab::TBaresip bob(Proxy, "bob", "bob-secret", "manual");
    enum class TWay { ScriptFails, Quit, Interrupt, Terminate, EndOfInput };
    struct TCase {
        const char* Name;
        bool Incoming;
        TWay Way;
        int Exit;
    };
    const TCase cases[] = {
        {"a script that fails while our call rings", false, TWay::ScriptFails, 3},
        {"quit while our call rings", false, TWay::Quit, 0},
        {"Ctrl-C while our call rings", false, TWay::Interrupt, 0},
        {"SIGTERM while our call rings", false, TWay::Terminate, 0},
        {"end of input while our call rings", false, TWay::EndOfInput, 0},
        {"a script that fails while bob's call rings", true, TWay::ScriptFails, 3},
        {"quit while bob's call rings", true, TWay::Quit, 0},
        {"Ctrl-C while bob's call rings", true, TWay::Interrupt, 0},
        {"SIGTERM while bob's call rings", true, TWay::Terminate, 0},
        {"end of input while bob's call rings", true, TWay::EndOfInput, 0},
    };
    int closed = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TCli alice(Proxy, "alice", "alice-secret");
        std::vector<std::string> extra;
        if (c.Way == TWay::ScriptFails)
            extra = {"-e", c.Incoming ? "wait incoming 20; wait answered 0.5"
                                      : "call bob; wait ringing 10; wait answered 0.5"};
        TPromptSession cli(alice, extra);
        ASSERT_TRUE(cli.WaitFor(" registered ")) << cli.Log();
        if (c.Incoming)
            bob.Command("dial", "sip:alice@127.0.0.1");
        else if (c.Way != TWay::ScriptFails)
            cli.Type("call bob");
        ASSERT_TRUE(cli.WaitFor(c.Incoming ? " incoming line=1" : " ringing line=1")) << cli.Log() << bob.Log();
        switch (c.Way) {
        case TWay::ScriptFails: break;
        case TWay::Quit: cli.Type("quit"); break;
        case TWay::Interrupt: cli.Process->Signal(SIGINT); break;
        case TWay::Terminate: cli.Process->Signal(SIGTERM); break;
        case TWay::EndOfInput: cli.EndInput(); break;
        }
        EXPECT_EQ(cli.Process->Wait(20s), c.Exit) << cli.Log();
        ++closed;
        EXPECT_TRUE(lab::WaitUntil([&] { return EventCount(bob, "CALL_CLOSED") >= closed; }, 10s))
            << cli.Log() << bob.Log();
        const std::string log = cli.Log();
        EXPECT_TRUE(Contains(EventNames(log), {"bye", "stopped"})) << log;
        EXPECT_NE(log.find("bye line=1 reason=\"hung up\""), std::string::npos) << log;
        EXPECT_EQ(Proxy.Locations().find("alice"), std::string::npos) << "un-registered\n" << Proxy.Locations();
    }
    std::string reasons;
    for (const std::string& event : bob.Events())
        if (event.find("\"type\":\"CALL_CLOSED\"") != std::string::npos)
            reasons += event + "\n";
    EXPECT_NE(reasons.find("480"), std::string::npos) << reasons;
}

// A CANCEL that nobody answers goes again while the phone waits for the call to end (RFC
// 3261 section 17.1.2.2); a second Ctrl-C leaves without waiting longer.
TEST_F(CliTest, AnUnansweredCancelGoesAgainUntilASecondCtrlC)
{
    test::TSipPeer server;  // rings, then answers nothing
    TCli alice(Proxy, "alice", "alice-secret");
    TPromptSession cli(alice, {"--server", "127.0.0.1:" + std::to_string(server.Port())});
    ASSERT_TRUE(cli.WaitFor(" started ")) << cli.Log();
    cli.Type("call bob");
    // What the phone sends next that starts with Method; its REGISTERs are let be.
    const auto next = [&](const std::string& Method, int TimeoutMs) -> std::optional<std::string> {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
        while (std::chrono::steady_clock::now() < end)
            if (auto text = server.Receive(50); text && text->rfind(Method + " ", 0) == 0)
                return text;
        return std::nullopt;
    };
    const std::optional<std::string> invite = next("INVITE", 10000);
    ASSERT_TRUE(invite) << cli.Log();
    server.SendTo(server.LastFromPort(), test::Reply(*invite, "180 Ringing"));
    ASSERT_TRUE(cli.WaitFor(" ringing line=1")) << cli.Log();

    cli.Process->Signal(SIGINT);
    std::vector<std::string> cancels;
    while (const auto cancel = next("CANCEL", 2500))
        cancels.push_back(*cancel);
    ASSERT_GE(cancels.size(), 3u) << "sent at once, after 500 ms and after 1.5 s\n" << cli.Log();
    for (const std::string& copy : cancels)
        EXPECT_EQ(copy, cancels[0]);
    EXPECT_TRUE(cli.Process->Running()) << "it waits for the call to end\n" << cli.Log();
    EXPECT_NE(cli.Log().find(" ending calls=1"), std::string::npos) << cli.Log();

    cli.Process->Signal(SIGINT);
    EXPECT_EQ(cli.Process->Wait(5s), 0) << cli.Log();
    EXPECT_NE(cli.Log().find(" stopped exit=0"), std::string::npos) << cli.Log();
}

// A ringing call refused at the prompt ends at both ends, and the phone goes on.
TEST_F(CliTest, RejectRefusesTheRingingCallAndThePhoneGoesOn)
{
    lab::TBaresip bob(Proxy, "bob", "bob-secret");
    TCli alice(Proxy, "alice", "alice-secret");
    TPromptSession cli(alice, {});
    ASSERT_TRUE(cli.WaitFor(" registered ")) << cli.Log();
    bob.Command("dial", "sip:alice@127.0.0.1");
    ASSERT_TRUE(cli.WaitFor(" incoming line=1")) << cli.Log();
    cli.Type("reject");
    EXPECT_TRUE(cli.WaitFor(" bye line=1 reason=rejected")) << cli.Log();
    EXPECT_FALSE(bob.WaitEvent("CALL_CLOSED").empty()) << bob.Log();
    cli.Type("status");
    EXPECT_TRUE(cli.WaitFor("account: alice@" + Proxy.Server() + " registered")) << cli.Log();
    cli.Type("quit");
    EXPECT_EQ(cli.Process->Wait(10s), 0) << cli.Log();
}

// Two calls: the one placed or answered second takes the microphone, the first is put on
// hold and hears nothing of it; resumed, it is heard again.
TEST_F(CliTest, ASecondCallPutsTheFirstOnHold)
{
    lab::TBaresip bob(Proxy, "bob", "bob-secret");
    lab::TBaresip carol(Proxy, "carol", "carol-secret");
    TCli alice(Proxy, "alice", "alice-secret");
    const std::string tone = alice.Dir() + "/tone.wav";
    test::WriteBytes(tone, test::CallWav(test::Tone(1000, 8000, 8000)));
    const auto [out, code] = alice.Run({"--audio", "file", "--in", tone, "-e",
                                        "call bob; wait answered 10; wait 2; call carol; wait answered 10; wait 4; "
                                        "hangup; wait bye 10; line 1; resume; wait 2; hangup; wait bye 10"});
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(Contains(EventNames(out), {"answered", "calling", "held", "answered", "bye", "resumed", "bye"})) << out;
    EXPECT_NE(out.find("held line=1"), std::string::npos) << out;
    ASSERT_FALSE(bob.WaitEvent("CALL_CLOSED").empty()) << bob.Log();
    ASSERT_FALSE(carol.WaitEvent("CALL_CLOSED").empty()) << carol.Log();
    // Bob hears about two seconds before and two after, none of the four with carol.
    std::vector<int16_t> bobHeard, carolHeard;
    ASSERT_TRUE(lab::WaitUntil([&] {
        bobHeard = WavSamples(bob.ReceivedAudio());
        carolHeard = WavSamples(carol.ReceivedAudio());
        return ToneStretches(bobHeard, 1000) >= 10 && ToneStretches(carolHeard, 1000) >= 10;
    })) << ToneStretches(bobHeard, 1000)
        << " " << ToneStretches(carolHeard, 1000);
    EXPECT_LE(ToneStretches(bobHeard, 1000), 22) << "bob heard the call with carol";
}

TEST_F(CliTest, StartUpFailuresSayWhatIsWrongWithTheirExitCode)
{
    TCli wrongPassword(Proxy, "alice", "not-her-secret");
    auto [out, code] = wrongPassword.Run({"-e", "status"});
    EXPECT_EQ(code, 2) << out;
    EXPECT_NE(
        out.find("registration failed: alice@" + Proxy.Server() + ": 401 Unauthorized (wrong user name or password?)"),
        std::string::npos)
        << out;

    TCli noPassword(Proxy, "alice", "");
    std::tie(out, code) = noPassword.Run({"-e", "status"});
    EXPECT_EQ(code, 2) << out;
    EXPECT_NE(out.find("registration failed: alice@" + Proxy.Server() +
                       ": 401 Unauthorized (no password was given: use --password-file FILE or QUOREL_PASSWORD)"),
              std::string::npos)
        << out;

    test::TSipPeer silent;  // a server that never answers
    const std::string silentServer = "127.0.0.1:" + std::to_string(silent.Port());
    TCli unanswered(Proxy, "alice", "alice-secret");
    std::tie(out, code) = unanswered.Run({"--server", silentServer, "--register-timeout", "1", "-e", "status"});
    EXPECT_EQ(code, 2) << out;
    EXPECT_NE(out.find("registration failed: alice@" + silentServer + ": no answer from " + silentServer),
              std::string::npos)
        << out;

    // A name that does not resolve is a failed registration, not the end of the program.
    TCli nowhere(Proxy, "alice", "alice-secret");
    std::tie(out, code) = nowhere.Run({"--server", "nowhere.invalid:5060", "-e", "status"});
    EXPECT_EQ(code, 2) << out;
    EXPECT_NE(out.find("registration failed: alice@nowhere.invalid:5060: "), std::string::npos) << out;

    // A port another program holds, also one that lets others share it (as a phone that
    // binds with address reuse does): the phone does not start on it.
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "held with address reuse" : "held");
        const int port = test::FreeUdpPort();
        const int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int yes = 1;
        if (shared)
            ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        TCli busyPort(Proxy, "alice", "alice-secret");
        std::tie(out, code) = busyPort.Run({"--port", std::to_string(port), "-e", "status"});
        ::close(holder);
        EXPECT_EQ(code, 1) << out;
        EXPECT_NE(out.find("error message=\"cannot start: bind failed: SIP port " + std::to_string(port) +
                           " is in use by another program (choose another SIP port with --port)\""),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find(" started "), std::string::npos) << out;
    }

    // No account at all, or half of one: nothing to start with.
    lab::TScratchDir home;
    const std::string empty = home.Path() + "/QuorelSIPPhone.ini";
    std::ofstream(empty) << "[OPTIONS]\n";
    TCli noAccount(empty, "-u QUOREL_PASSWORD");
    for (const auto& [extra, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"-e", "status"},
              "no account: give --server and --user, or --config FILE with an account (" + empty + " has none)"},
             {{"--server", Proxy.Server(), "-e", "status"}, "give both --server and --user"},
         }) {
        std::tie(out, code) = noAccount.Run(extra);
        EXPECT_EQ(code, 1) << out;
        EXPECT_NE(out.find(message), std::string::npos) << out;
    }
}

// The server's own words for a refusal; and at the prompt the registration goes on in the
// background while commands run at once.
TEST_F(CliTest, RegistrationFailuresAreToldInTheServersWordsAndThePromptDoesNotWait)
{
    test::TSipPeer server;
    const std::string address = "127.0.0.1:" + std::to_string(server.Port());
    std::atomic<bool> done{false};
    std::thread refuse([&] {
        while (!done)
            if (const auto request = server.Receive(100); request && request->rfind("REGISTER ", 0) == 0)
                server.SendTo(server.LastFromPort(), test::Reply(*request, "403 Not relaying"));
    });
    TCli alice(Proxy, "alice", "alice-secret");
    auto [out, code] = alice.Run({"--server", address, "-e", "status"});
    EXPECT_EQ(code, 2) << out;
    EXPECT_NE(out.find("registration failed: alice@" + address + ": 403 Not relaying"), std::string::npos) << out;

    // At the prompt: told, and the phone goes on.
    std::tie(out, code) = alice.Run({"--server", address}, "wait 2\nstatus\nquit\n");
    done = true;
    refuse.join();
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("registration failed: alice@" + address + ": 403 Not relaying"), std::string::npos) << out;
    EXPECT_NE(out.find("account: alice@" + address + " not registered (403 Not relaying)"), std::string::npos) << out;

    // A server that does not answer holds nothing up: the commands run before any timeout.
    test::TSipPeer silent;
    const std::string silentServer = "127.0.0.1:" + std::to_string(silent.Port());
    std::tie(out, code) = alice.Run({"--server", silentServer, "--register-timeout", "600"}, "status\nquit\n");
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("account: alice@" + silentServer + " not registered"), std::string::npos) << out;
}

// An answering machine in one line: every call from baresip is answered and recorded into
// a GSM WAV file of its own in the folder given, named by the phone, never by the caller.
TEST_F(CliTest, AutoAnswerRecordsEachCallIntoAGsmWavFileOfItsOwn)
{
    lab::TBaresip bob(Proxy, "bob", "bob-secret");
    TCli alice(Proxy, "alice", "alice-secret");
    const std::string folder = alice.Dir() + "/calls";
    std::filesystem::create_directory(folder);
    const std::string greeting = alice.Dir() + "/greeting.wav";
    test::WriteBytes(greeting, test::CallWav(test::Tone(1000, 8000, 4000)));
    const std::string heard = alice.Dir() + "/heard.wav";
    const auto cli = alice.Start(
        {"--auto-answer", "--play", greeting, "--record", folder, "--json", "--audio", "file", "--out", heard});
    ASSERT_TRUE(lab::WaitUntil([&] { return cli->Log().find("\"event\":\"registered\"") != std::string::npos; }, 10s))
        << cli->Log();

    size_t heardBefore = 0;
    for (int call = 1; call <= 2; ++call) {
        SCOPED_TRACE("call " + std::to_string(call));
        // What the calls played on our side, watched as it grows.
        size_t smallest = SIZE_MAX;
        const auto heardNow = [&] {
            const size_t size = test::PlayedSamples(heard).size();
            smallest = std::min(smallest, size);
            return size;
        };
        bob.Command("dial", "sip:alice@127.0.0.1");
        ASSERT_TRUE(lab::WaitUntil(
            [&] {
                heardNow();
                return int(EventValues(cli->Log(), "recording", "file").size()) == call;
            },
            30s))
            << cli->Log() << bob.Log();
        // Two seconds of bob's tone, after what the earlier call played.
        ASSERT_TRUE(lab::WaitUntil([&] { return heardNow() >= heardBefore + 16000; }, 30s)) << cli->Log();
        EXPECT_GE(smallest, heardBefore) << "the call started the file afresh";
        ASSERT_TRUE(lab::WaitUntil([&] { return int(EventValues(cli->Log(), "played", "line").size()) >= call; }, 30s))
            << cli->Log();
        bob.Command("hangup");
        ASSERT_TRUE(
            lab::WaitUntil([&] { return int(EventValues(cli->Log(), "recorded", "file").size()) == call; }, 30s))
            << cli->Log();
        heardBefore = test::PlayedSamples(heard).size();
    }
    cli->Stop();
    EXPECT_EQ(EventValues(cli->Log(), "played", "line"), (std::vector<std::string>{"1", "1"}))
        << "the end of the greeting is told once a call\n"
        << cli->Log();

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
    ASSERT_TRUE(Registered(*listener)) << listener->Log();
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

// A silent call is reported silent once, not again every five seconds while it lasts.
TEST_F(CliTest, SilenceIsToldOnceForAStretch)
{
    TCli carol(Proxy, "carol", "carol-secret");
    const auto listener = carol.Start({"--auto-answer", "--json"});
    ASSERT_TRUE(Registered(*listener)) << listener->Log();
    TCli alice(Proxy, "alice", "alice-secret");
    const auto [out, code] = alice.Run({"-e", "call carol; wait answered 10; wait 12; hangup; wait bye 10"});
    EXPECT_EQ(code, 0) << out;
    const std::vector<std::string> names = EventNames(out);
    EXPECT_EQ(std::count(names.begin(), names.end(), "silence"), 1) << out;
    EXPECT_TRUE(Contains(names, {"answered", "silence", "bye"})) << out;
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
