// Load run: SIPp calls an engine of ours that answers every call at once and hangs up
// after a hold time, at rising call rates. For each rate it reports whether all calls
// succeeded and the process's resident memory before and after, once every call has
// been released.
//
//   bench_sipp_load [calls per rate] [hold ms] [rate,rate,...]
//   e.g. bench_sipp_load 2000 2000 25,50,100,200
//
// Needs SIPp (sip-tester) on the path; the scenario is read from the source tree.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sip/eventhandlerbase.h"
#include "sip/sip.h"
#include "sip/sipints.h"

namespace {

using namespace std::chrono;

long ResidentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// Answers every offered call on its own thread, as an application would, and ends it
// after the hold time.
class TAnsweringPhone : public quorel::TSipEventHandlerBase {
public:
    explicit TAnsweringPhone(milliseconds AHold) : FHold(AHold), FThread([this] { Run(); }) {}
    ~TAnsweringPhone() override
    {
        {
            std::lock_guard lock(FLock);
            FStop = true;
        }
        FWake.notify_all();
        FThread.join();
    }

    void SetEngine(const std::shared_ptr<quorel::TSipEngine>& AEngine) { FEngine = AEngine; }

    // The load run measures signalling: answered calls open no audio devices.
    void StartMedia(const quorel::ISipCallPtr&) override {}
    void StopMedia(const quorel::ISipCallPtr&) override {}

    void NotifyInvite(const quorel::ISipCallPtr& Call) override
    {
        std::lock_guard lock(FLock);
        FOffered.push_back(Call);
        FWake.notify_all();
    }

    size_t Pending()
    {
        std::lock_guard lock(FLock);
        return FOffered.size() + FHeld.size();
    }

private:
    void Run()
    {
        std::unique_lock lock(FLock);
        while (!FStop) {
            FWake.wait_for(lock, milliseconds(10));
            std::deque<quorel::ISipCallPtr> offered;
            offered.swap(FOffered);
            const auto now = steady_clock::now();
            std::vector<quorel::ISipCallPtr> due;
            while (!FHeld.empty() && FHeld.front().first <= now) {
                due.push_back(FHeld.front().second);
                FHeld.pop_front();
            }
            lock.unlock();
            for (const auto& call : offered)
                FEngine->AnswerCall(call);
            for (const auto& call : due)
                FEngine->EndCall(call);  // the answer to the BYE releases the call
            lock.lock();
            for (const auto& call : offered)
                FHeld.emplace_back(now + FHold, call);
        }
    }

    milliseconds FHold;
    std::shared_ptr<quorel::TSipEngine> FEngine;
    std::mutex FLock;
    std::condition_variable FWake;
    bool FStop = false;
    std::deque<quorel::ISipCallPtr> FOffered;
    std::deque<std::pair<steady_clock::time_point, quorel::ISipCallPtr>> FHeld;
    std::thread FThread;
};

int FreeUdpPort()
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

std::vector<int> ParseRates(const std::string& Text)
{
    std::vector<int> rates;
    std::stringstream ss(Text);
    std::string item;
    while (std::getline(ss, item, ','))
        rates.push_back(std::atoi(item.c_str()));
    return rates;
}

}  // namespace

int main(int argc, char** argv)
{
    const int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
    const milliseconds hold(argc > 2 ? std::atoi(argv[2]) : 2000);
    const std::vector<int> rates = ParseRates(argc > 3 ? argv[3] : "25,50,100,200");
    const std::string scenario = std::string(QUOREL_BENCH_DIR) + "/sipp_load_uac.xml";
    const int kEnginePort = FreeUdpPort();
    const int kSippPort = FreeUdpPort();

    const auto phone = std::make_shared<TAnsweringPhone>(hold);
    const auto engine = std::dynamic_pointer_cast<quorel::TSipEngine>(quorel::CreateSipEngine(kEnginePort));
    phone->SetEngine(engine);
    engine->SetEventHandler(phone);
    engine->SetActive(true);
    engine->AddAccount("", "127.0.0.1:" + std::to_string(kSippPort), "alice", "secret", "");

    std::printf("%8s %8s %10s %12s %12s\n", "rate/s", "calls", "result", "RSS before", "RSS after");
    for (const int rate : rates) {
        const long before = ResidentKiB();
        const std::string command = "sipp -sf " + scenario + " -i 127.0.0.1 -p " + std::to_string(kSippPort) +
                                    " -s alice -m " + std::to_string(calls) + " -r " + std::to_string(rate) +
                                    " -l 10000 -timeout 600s -nostdin 127.0.0.1:" + std::to_string(kEnginePort) +
                                    " > /dev/null 2>&1";
        const int status = std::system(command.c_str());
        // Every call is over at SIPp's end; wait until ours are released too.
        const auto until = steady_clock::now() + seconds(30);
        while (phone->Pending() > 0 && steady_clock::now() < until)
            std::this_thread::sleep_for(milliseconds(100));
        std::this_thread::sleep_for(milliseconds(500));
        const long after = ResidentKiB();
        const bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        std::printf("%8d %8d %10s %9ld KiB %9ld KiB\n", rate, calls, passed ? "all ok" : "FAILED", before, after);
        std::fflush(stdout);
    }
    engine->SetActive(false);
    return 0;
}
