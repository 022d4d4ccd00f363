// CPU per call: N calls at once between two engines of ours in this process, each end
// with a microphone and a speaker on the null audio back end (silence captured and
// discarded at real time), so that every end encodes, sends, receives, decodes and plays
// a frame every 20 ms. The figure is the process's CPU time over a stretch of wall time,
// as a percentage of one core, divided by the calls (both ends) and by the ends.
//
// The yardstick: baresip dialling N calls to one engine of ours, its own process's CPU
// time per call over the same stretch (its file source encodes and sends; it has no
// player here, so it decodes without playing).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "callpair.h"
#include "media/audio_null.h"

extern char** environ;

namespace {

using namespace quorel;
using namespace std::chrono_literals;

constexpr auto kSettle = 1s;  // calls reach their steady state
constexpr auto kWindow = 5s;  // the stretch measured

double ProcessCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// User and system time of another process, from /proc.
double ChildCpuSeconds(pid_t Pid)
{
    std::ifstream in("/proc/" + std::to_string(Pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command name, which is in parentheses and may hold spaces.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

uint64_t PacketsReceived(const std::vector<ISipCallPtr>& Calls)
{
    uint64_t packets = 0;
    for (const auto& call : Calls)
        packets += call->GetRtpStatistics().PacketsReceived;
    return packets;
}

void BM_OurCpuPerCall(benchmark::State& State)
{
    const auto calls = size_t(State.range(0));
    quorel::bench::TCallPair pair(std::make_shared<TNullAudioBackend>(), int32_t(State.range(1)));
    if (!pair.AddCalls(calls)) {
        State.SkipWithError("a call was not answered");
        return;
    }
    std::this_thread::sleep_for(kSettle);
    for (auto _ : State) {
        const uint64_t packets = PacketsReceived(pair.Calls) + PacketsReceived(pair.Answered);
        const double cpu = ProcessCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(kWindow);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double used = ProcessCpuSeconds() - cpu;
        State.SetIterationTime(wall);
        State.counters["core_pct_per_call"] = 100.0 * used / wall / double(calls);
        State.counters["core_pct_per_end"] = 100.0 * used / wall / double(2 * calls);
        // Each end should receive 50 packets a second: shows the calls carry audio.
        State.counters["packets_per_s_per_end"] =
            double(PacketsReceived(pair.Calls) + PacketsReceived(pair.Answered) - packets) / wall / double(2 * calls);
    }
}
BENCHMARK(BM_OurCpuPerCall)
    ->ArgNames({"calls", "pt"})
    ->ArgsProduct({{1, 10, 50}, {0, 3}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// baresip on SipPort with a file source, dialling Calls calls straight to Port.
pid_t StartBaresip(const std::string& Dir, int32_t SipPort, int32_t Port, size_t Calls, int32_t PayloadType)
{
    const std::string source = Dir + "/source.wav";
    std::system(("sox -n -r 8000 -c 1 -b 16 " + source + " synth 60 sine 440 vol 0.5 2>/dev/null").c_str());
    std::ofstream(Dir + "/config") << "poll_method epoll\n"
                                   << "sip_listen 127.0.0.1:" << SipPort << "\n"
                                   << "audio_source aufile," << source << "\n"
                                   << "module_path /usr/lib/baresip/modules\n"
                                   << (PayloadType == 3 ? "module gsm.so\n" : "module g711.so\n")
                                   << "module aufile.so\nmodule_app account.so\nmodule_app menu.so\n";
    std::ofstream(Dir + "/accounts") << "<sip:bob@127.0.0.1>;regint=0\n";
    std::vector<std::string> args{"baresip", "-f", Dir};
    // baresip takes at most 16 commands to run at start; one may hold several lines.
    for (size_t i = 0; i < Calls; ++i) {
        if (i % 10 == 0) {
            args.push_back("-e");
            args.push_back("");
        }
        args.back() += "/dial sip:alice@127.0.0.1:" + std::to_string(Port) + "\n";
    }
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (Dir + "/baresip.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "baresip", &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void BM_BaresipCpuPerCall(benchmark::State& State)
{
    const auto calls = size_t(State.range(0));
    const int32_t payloadType = int32_t(State.range(1));
    const int32_t sipPort = quorel::bench::FreePort();
    quorel::bench::TCallPair pair(std::make_shared<TNullAudioBackend>(), payloadType, sipPort);
    char dirTemplate[] = "/tmp/quorel-bench-XXXXXX";
    const std::string dir = mkdtemp(dirTemplate);
    const pid_t pid = StartBaresip(dir, sipPort, pair.CalleePort, calls, payloadType);
    if (pid < 0) {
        State.SkipWithError("baresip did not start");
        return;
    }
    // Answer every call baresip places, as they come.
    size_t answered = 0;
    const auto answerAll = [&] {
        const auto invites = pair.CalleeHandler->Invites();
        for (; answered < invites.size(); ++answered) {
            invites[answered]->SetState(csRinging);
            pair.Callee->AnswerCall(invites[answered]);
            pair.Answered.push_back(invites[answered]);
        }
        return answered >= calls;
    };
    const bool placed = test::WaitUntil(answerAll, 30s);
    std::this_thread::sleep_for(kSettle);
    size_t active = 0;
    for (const auto& call : pair.Answered)
        active += call->GetState() == csActive;
    if (placed && active == calls) {
        for (auto _ : State) {
            const uint64_t packets = PacketsReceived(pair.Answered);
            const double cpu = ChildCpuSeconds(pid);
            const auto start = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(kWindow);
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            State.SetIterationTime(wall);
            State.counters["core_pct_per_call"] = 100.0 * (ChildCpuSeconds(pid) - cpu) / wall / double(calls);
            State.counters["packets_per_s_per_call"] =
                double(PacketsReceived(pair.Answered) - packets) / wall / double(calls);
        }
    } else {
        State.SkipWithError(
            ("baresip held " + std::to_string(active) + " active calls of " + std::to_string(calls)).c_str());
    }
    for (const auto& call : pair.Answered)
        pair.Callee->EndCall(call);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::system(("rm -rf " + dir).c_str());
}
BENCHMARK(BM_BaresipCpuPerCall)
    ->ArgNames({"calls", "pt"})
    ->ArgsProduct({{1, 10, 50}, {0, 3}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
