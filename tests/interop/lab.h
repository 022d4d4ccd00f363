// The interop lab: real servers started and stopped by the tests themselves. Each test
// gets its own scratch folder and its own loopback ports, so tests may run side by side.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/wait.h"

namespace quorel::lab {

using test::ReadFile;
using test::WaitUntil;

// Where the lab's configuration files live in the source tree.
std::string LabDir();

// Replaces every occurrence of From in Text (configuration templates).
void ReplaceAll(std::string& Text, const std::string& From, const std::string& To);

// A scratch folder under /tmp, removed with everything in it at destruction.
class TScratchDir {
public:
    TScratchDir();
    ~TScratchDir();
    TScratchDir(const TScratchDir&) = delete;
    TScratchDir& operator=(const TScratchDir&) = delete;
    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
};

// A child process with its output in a log file and its input from InputFile (a pipe the
// test writes to, say); terminated (SIGTERM, then SIGKILL) at destruction unless it has ended.
class TProcess {
public:
    TProcess(const std::vector<std::string>& Args, const std::string& LogFile,
             const std::string& InputFile = "/dev/null");
    ~TProcess();
    TProcess(const TProcess&) = delete;
    TProcess& operator=(const TProcess&) = delete;

    // Waits for the process to end; its exit status, or -1 after the timeout.
    int Wait(std::chrono::milliseconds Timeout);
    bool Running();
    void Stop();
    // Sends Number (SIGINT, say) to the process while it runs.
    void Signal(int Number);
    std::string Log() const;

private:
    pid_t FPid = -1;
    int FStatus = -1;
    std::string FLogFile;
};

// Runs Command through the shell and returns what it printed.
std::string RunCapture(const std::string& Command);

// Runs Kamailio with the configuration text Config, written into Dir; returns once its
// control socket Ctl answers, or throws with its log.
std::unique_ptr<TProcess> StartKamailio(const std::string& Config, const std::string& Dir, const std::string& Ctl);

// Kamailio as registrar with digest authentication on 127.0.0.1:Port().
class TKamailio {
public:
    explicit TKamailio(int MaxExpires = 3600);
    int Port() const { return FPort; }
    // The location table as the registrar's management interface dumps it.
    std::string Locations();
    std::string Log() const { return FProcess ? FProcess->Log() : std::string(); }

private:
    TScratchDir FDir;
    int FPort;
    std::string FCtl;
    std::unique_ptr<TProcess> FProcess;
};

// The classic STUN server on 127.0.0.4 (primary) and 127.0.0.5 (alternate), port 3478.
class TStunServer {
public:
    TStunServer();
    static constexpr const char* kAddress = "127.0.0.4";
    std::string Log() const { return FProcess->Log(); }

private:
    TScratchDir FDir;
    std::unique_ptr<TProcess> FProcess;
};

// A name server (dnsmasq) on 127.0.0.1:Port() that knows only what it is given: lines of
// its options without the leading "--", such as "srv-host=_sip._udp.a.test,b.a.test,5070,10,50"
// or "host-record=b.a.test,127.0.0.2". Every other name is refused.
class TNameServer {
public:
    explicit TNameServer(const std::vector<std::string>& Records);
    int Port() const { return FPort; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(FPort); }
    std::string Log() const { return FProcess->Log(); }

private:
    TScratchDir FDir;
    int FPort;
    std::unique_ptr<TProcess> FProcess;
};

// SIPp running one scenario of the lab on 127.0.0.1:Port(): as a server it waits for the
// engine, as a client (Remote given) it starts the exchange.
class TSipp {
public:
    explicit TSipp(const std::string& Scenario, int Port = 0, const std::string& Remote = "");
    int Port() const { return FPort; }
    // Waits for SIPp to finish its one call; 0 when the scenario passed.
    int Wait();
    std::string Log() const;

private:
    TScratchDir FDir;
    int FPort;
    std::unique_ptr<TProcess> FProcess;
};

}  // namespace quorel::lab
