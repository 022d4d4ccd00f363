// The interop lab's process and server helpers.
#include "interop/lab.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/sippeer.h"

// The test's own environment, passed unchanged to every child that TProcess spawns.
extern char** environ;

namespace quorel::lab {

void ReplaceAll(std::string& Text, const std::string& From, const std::string& To)
{
    // The search resumes after the inserted text (p + To.size()), so a To that itself contains
    // From is not replaced again in the same call.
    for (size_t p = Text.find(From); p != std::string::npos; p = Text.find(From, p + To.size()))
        Text.replace(p, From.size(), To);
}

std::string LabDir()
{
    return std::string(QUOREL_SOURCE_DIR) + "/tests/interop/lab";
}

TScratchDir::TScratchDir()
{
    // mkdtemp rewrites the six trailing X in place with a unique suffix and creates the folder, so
    // the pattern must be a writable array rather than a string literal.
    char pattern[] = "/tmp/quorel-lab-XXXXXX";
    if (!mkdtemp(pattern))
        throw std::runtime_error("cannot create a scratch folder");
    // pattern now holds the created folder's real name.
    FPath = pattern;
}

TScratchDir::~TScratchDir()
{
    // The error_code overload keeps the destructor from throwing, for instance when the folder has
    // already gone.
    std::error_code ec;
    std::filesystem::remove_all(FPath, ec);
}

TProcess::TProcess(const std::vector<std::string>& Args, const std::string& LogFile, const std::string& InputFile)
    : FLogFile(LogFile)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in order: descriptor 1 must be opened on the log (truncated, so each start
    // overwrites the last run's log) before it is duplicated onto 2 below.
    posix_spawn_file_actions_addopen(&actions, 1, LogFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Standard error goes into the same log file as standard output.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, InputFile.c_str(), O_RDONLY, 0);
    std::vector<char*> argv;
    for (const std::string& a : Args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // posix_spawnp looks argv[0] up in PATH and sets FPid only on success; rc is an error number,
    // not errno.
    const int rc = posix_spawnp(&FPid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + Args.front());
}

TProcess::~TProcess()
{
    Stop();
}

bool TProcess::Running()
{
    if (FPid < 0)
        return false;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs; once it returns the pid the child is
    // reaped, so its status must be kept now.
    if (waitpid(FPid, &status, WNOHANG) == FPid) {
        // A normal exit keeps its code and a death by signal becomes 128 plus the signal, as
        // shells report it: SIGTERM (15) gives 143.
        FStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // -1 marks the child as reaped, so later calls neither wait on nor signal its old pid.
        FPid = -1;
        return false;
    }
    return true;
}

int TProcess::Wait(std::chrono::milliseconds Timeout)
{
    // Running reaps the child and fills FStatus; after a timeout the child is still unreaped and
    // -1 is returned.
    if (!WaitUntil([this] { return !Running(); }, Timeout))
        return -1;
    return FStatus;
}

void TProcess::Stop()
{
    if (!Running())
        return;
    // SIGTERM first gives the program up to 3 s to close cleanly.
    kill(FPid, SIGTERM);
    if (Wait(std::chrono::milliseconds(3000)) < 0 && FPid > 0) {
        kill(FPid, SIGKILL);
        // The blocking waitpid reaps the killed child so that no zombie is left.
        waitpid(FPid, nullptr, 0);
        FPid = -1;
    }
}

void TProcess::Signal(int Number)
{
    // Only while running, so a reaped pid that the system may have reused is never signalled.
    if (Running())
        kill(FPid, Number);
}

std::string TProcess::Log() const
{
    // Read from the file on each call, so the text holds whatever the child has written so far.
    return ReadFile(FLogFile);
}

std::string RunCapture(const std::string& Command)
{
    // The pclose deleter closes the pipe and waits for the shell on every way out of the function.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(Command.c_str(), "r"), pclose);
    // A failed popen returns empty, the same as a command that printed nothing.
    if (!pipe)
        return {};
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, pipe.get()))
        out.append(buf, n);
    return out;
}

std::unique_ptr<TProcess> StartKamailio(const std::string& Config, const std::string& Dir, const std::string& Ctl)
{
    const std::string cfgFile = Dir + "/kamailio.cfg";
    // The temporary stream is flushed and closed at the end of this statement, before Kamailio
    // reads the file.
    std::ofstream(cfgFile) << Config;
    // -E sends Kamailio's log to standard error and so into kamailio.log; -m and -M size its
    // shared and private memory in MB.
    auto process =
        std::make_unique<TProcess>(std::vector<std::string>{"kamailio", "-f", cfgFile, "-DD", "-E", "-m", "64", "-M",
                                                            "8", "-P", Dir + "/kamailio.pid", "-Y", Dir},
                                   Dir + "/kamailio.log");
    // Ready only once kamcmd gets a core.uptime reply over the control socket; while it does not,
    // the wait goes on until WaitUntil gives up.
    const bool up = WaitUntil([&] {
        return process->Running() &&
               RunCapture("kamcmd -s unix:" + Ctl + " core.uptime 2>&1").find("uptime") != std::string::npos;
    });
    // The process is destroyed with this throw, which stops the server.
    if (!up)
        throw std::runtime_error("Kamailio did not start:\n" + process->Log());
    return process;
}

// FDir is declared before FCtl, so its path already exists when FCtl is built from it.
TKamailio::TKamailio(int MaxExpires) : FPort(test::FreeUdpPort()), FCtl(FDir.Path() + "/ctl")
{
    std::string cfg = ReadFile(LabDir() + "/kamailio.cfg.in");
    ReplaceAll(cfg, "@PORT@", std::to_string(FPort));
    ReplaceAll(cfg, "@CTL@", FCtl);
    ReplaceAll(cfg, "@MAX_EXPIRES@", std::to_string(MaxExpires));
    FProcess = StartKamailio(cfg, FDir.Path(), FCtl);
}

std::string TKamailio::Locations()
{
    return RunCapture("kamcmd -s unix:" + FCtl + " ul.dump 2>&1");
}

namespace {

// Whether a UDP socket of this machine is bound to Address:Port, read from /proc/net/udp,
// which lists each local address as the hexadecimal of its 32-bit value and port.
bool UdpPortBound(const std::string& Address, int Port)
{
    in_addr address{};
    if (inet_pton(AF_INET, Address.c_str(), &address) != 1)
        return false;
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, "%08X:%04X", address.s_addr, static_cast<unsigned>(Port));
    std::ifstream table("/proc/net/udp");
    std::string line;
    while (std::getline(table, line))
        if (line.find(wanted) != std::string::npos)
            return true;
    return false;
}

}  // namespace

TStunServer::TStunServer()
{
    FProcess = std::make_unique<TProcess>(std::vector<std::string>{"stund", "-h", kAddress, "-a", "127.0.0.5"},
                                          FDir.Path() + "/stund.log");
    // Its port is looked for in the kernel's socket table: a probe that bound the port
    // itself could hold it at the moment the server binds, and the server would give up.
    const bool up = WaitUntil([this] { return UdpPortBound(kAddress, 3478) || !FProcess->Running(); });
    if (!up || !FProcess->Running())
        throw std::runtime_error("stund did not start:\n" + FProcess->Log());
}

TNameServer::TNameServer(const std::vector<std::string>& Records) : FPort(test::FreeUdpPort())
{
    // With /dev/null as its configuration and with no-resolv and no-hosts, dnsmasq answers only
    // from the records given; log-facility=- sends its log to the log file that the wait below
    // reads.
    std::vector<std::string> args{"dnsmasq",
                                  "--no-daemon",
                                  "--conf-file=/dev/null",
                                  "--port=" + std::to_string(FPort),
                                  "--listen-address=127.0.0.1",
                                  "--bind-interfaces",
                                  "--no-resolv",
                                  "--no-hosts",
                                  "--log-queries",
                                  "--log-facility=-"};
    // Run as root (as in CI's containers) it would otherwise switch to a user it may lack.
    if (geteuid() == 0)
        args.emplace_back("--user=root");
    // Each record gains the leading "--" that turns it into a command-line option.
    for (const std::string& record : Records)
        args.push_back("--" + record);
    FProcess = std::make_unique<TProcess>(args, FDir.Path() + "/dnsmasq.log");
    const bool up =
        WaitUntil([this] { return !FProcess->Running() || FProcess->Log().find("started") != std::string::npos; });
    if (!up || !FProcess->Running())
        throw std::runtime_error("dnsmasq did not start:\n" + FProcess->Log());
}

TSipp::TSipp(const std::string& Scenario, int Port, const std::string& Remote)
    : FPort(Port ? Port : test::FreeUdpPort())
{
    std::vector<std::string> args{"sipp",
                                  "-sf",
                                  LabDir() + "/" + Scenario,
                                  "-i",
                                  "127.0.0.1",
                                  "-p",
                                  std::to_string(FPort),
                                  "-m",
                                  "1",
                                  "-timeout",
                                  "15s",
                                  "-timeout_error",
                                  "-nostdin",
                                  "-trace_err",
                                  "-error_file",
                                  FDir.Path() + "/errors.log"};
    // A remote address as the last argument makes SIPp a client.
    if (!Remote.empty())
        args.push_back(Remote);
    FProcess = std::make_unique<TProcess>(args, FDir.Path() + "/sipp.log");
    if (Remote.empty()) {
        // A server must be listening before the engine sends to it.
        const bool up = WaitUntil([this] {
            try {
                // A probe that can be made on FPort means the port is still free; it is dropped at
                // once, freeing the port, and the wait goes on unless SIPp has already ended.
                test::TSipPeer probe("127.0.0.1", FPort);
                return !FProcess->Running();
            } catch (const std::runtime_error&) {
                return true;  // the port is taken: SIPp has bound it
            }
        });
        if (!up || !FProcess->Running())
            throw std::runtime_error("SIPp did not start:\n" + FProcess->Log());
    }
}

int TSipp::Wait()
{
    // 20 s is longer than SIPp's own 15 s -timeout, so a scenario that times out is seen as SIPp's
    // error exit rather than -1.
    return FProcess->Wait(std::chrono::milliseconds(20000));
}

std::string TSipp::Log() const
{
    // The error file that -trace_err fills is appended to the output.
    return FProcess->Log() + ReadFile(FDir.Path() + "/errors.log");
}

}  // namespace quorel::lab
