// Registrations and calls through Kamailio over a lossy link: the share that completes at a
// given loss, for two engines of ours, for ours with baresip, and for two baresips as the
// yardstick, through the same relay (both ways, fixed seed). A call goes through the steps
// of the loss runs (ring, answer, hold, resume, digit, hang-up, each side placing and acting
// in turn); every step waits up to a bound, a call that stopped is ended by both phones,
// and both must then have no call left. Figures only: nothing here passes or fails.
//
//   bench_lossrate [loss % = 30] [delay ms = 0] [calls = 100] [lanes = 4] [step s = 40]
//                  [pairings = ee,eb,bb]
// The first stop at each step is shown on the error output with what the phones saw.
//
// Figures (shared, loaded 2-core machine; 4 lanes, step bound 40 s; completed of 100, and
// every phone idle after every registration and call in all runs):
//   bench_lossrate 30 0 100 4 40        registrations  calls
//     engine-engine                      98 (2 register)  100
//     engine-baresip                     99 (1 register)   95 (4 arrive, 1 hold)
//     baresip-baresip (yardstick)       100               96 (4 answer: the callee answered,
//                                                            no ACK reached it in 32 s)
//   bench_lossrate 10 0 100 4 40: all three pairings 100 and 100.
//   bench_lossrate 30 40 40 4 40 ee,eb (0-40 ms delays, 40 each): engine-engine 40 and 40;
//     engine-baresip 40 and 34 (6 stopped at arrive).
#include <atomic>
#include <chrono>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "interop/calls/lossrun.h"

namespace {

using namespace quorel;
using namespace quorel::lab;

struct TOptions {
    double Loss = 0.30;
    int DelayMs = 0;
    int Runs = 100;
    int Lanes = 4;
    std::chrono::milliseconds Step{40000};
    std::string Pairings = "ee,eb,bb";
};

// What a pairing's registrations or calls came to.
class TTally {
public:
    void Add(const TLossOutcome& Outcome)
    {
        std::lock_guard lock(FLock);
        ++FRuns;
        FCompleted += Outcome.Failed.empty();
        FIdle += Outcome.Idle;
        if (!Outcome.Failed.empty() && ++FFailedAt[Outcome.Failed] == 1)
            std::cerr << "first stop at " << Outcome.Failed << ":\n" << Outcome.Detail << std::endl;
    }
    void Print(const std::string& What, double Seconds)
    {
        std::lock_guard lock(FLock);
        std::cout << "  " << std::left << std::setw(14) << What << std::right << FCompleted << " of " << FRuns
                  << " completed (" << std::fixed << std::setprecision(1) << 100.0 * FCompleted / FRuns << " %), "
                  << FIdle << " left both phones idle, " << std::setprecision(0) << Seconds << " s";
        for (const auto& [step, failures] : FFailedAt)
            std::cout << "; " << failures << " stopped at " << step;
        std::cout << std::endl;
    }

private:
    std::mutex FLock;
    int FRuns = 0;
    int FCompleted = 0;
    int FIdle = 0;
    std::map<std::string, int> FFailedAt;
};

// Registers Phone again over a clean link. baresip registers by dropping its account and
// adding it again: the proxy may take the dropped account's un-REGISTER after the new
// REGISTER (its workers run side by side), which removes the binding; then again.
bool Reregister(const TProxy&, TLossyPhone& Phone, std::chrono::milliseconds Step)
{
    return Phone.Register(Step).Failed.empty();
}

bool Reregister(const TProxy& Proxy, TLossyBaresip& Phone, std::chrono::milliseconds Step)
{
    const std::string contact = "@127.0.0.1:" + std::to_string(Phone.Phone.SipPort());
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (!Phone.Register(Step).Failed.empty())
            continue;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (Proxy.Locations().find(contact) != std::string::npos)
            return true;
    }
    return false;
}

// One pairing: Lanes pairs of phones (A, B) behind one relay, registrations taken in turn
// by each side of a lane, then calls placed and acted on in turn.
template <class TA, class TB, class TCall>
void RunPairing(const std::string& Name, const TOptions& Options, TCall Call)
{
    const auto users = LossUsers(2 * Options.Lanes);
    // Everyone joins over a clean link; the loss starts with the first registration.
    TLossyRelay relay("127.0.0.1", 0, {0, 0}, 1000);
    TProxy proxy(users, &relay);
    std::vector<std::unique_ptr<TA>> a;
    std::vector<std::unique_ptr<TB>> b;
    for (int lane = 0; lane < Options.Lanes; ++lane) {
        if constexpr (std::is_same_v<TA, TLossyPhone>)
            a.push_back(std::make_unique<TA>(relay, users[2 * lane]));
        else
            a.push_back(std::make_unique<TA>(proxy, relay, users[2 * lane]));
        if constexpr (std::is_same_v<TB, TLossyPhone>)
            b.push_back(std::make_unique<TB>(relay, users[2 * lane + 1]));
        else
            b.push_back(std::make_unique<TB>(proxy, relay, users[2 * lane + 1]));
    }
    relay.SetLoss({Options.Loss, Options.DelayMs});

    std::cout << Name << ":" << std::endl;
    TTally registrations;
    const double registering = RunLanes(Options.Lanes, [&](int Lane) {
        for (int i = Lane; i < Options.Runs; i += Options.Lanes)
            registrations.Add(i / Options.Lanes % 2 == 0 ? a[Lane]->Register(Options.Step)
                                                         : b[Lane]->Register(Options.Step));
    });
    registrations.Print("registrations", registering);
    // A registration that failed leaves its phone unreachable: the calls start from phones
    // registered over a clean link again.
    relay.SetLoss({0, 0});
    for (int lane = 0; lane < Options.Lanes; ++lane)
        if (!Reregister(proxy, *a[lane], Options.Step) || !Reregister(proxy, *b[lane], Options.Step))
            throw std::runtime_error(Name + ": a phone did not register over a clean link");
    relay.SetLoss({Options.Loss, Options.DelayMs});
    TTally calls;
    const double calling = RunLanes(Options.Lanes, [&](int Lane) {
        for (int i = Lane; i < Options.Runs; i += Options.Lanes)
            calls.Add(Call(*a[Lane], *b[Lane], i / Options.Lanes, Options.Step));
    });
    calls.Print("calls", calling);
}

}  // namespace

int main(int Argc, char** Argv)
{
    TOptions options;
    try {
        if (Argc > 1)
            options.Loss = std::stod(Argv[1]) / 100;
        if (Argc > 2)
            options.DelayMs = std::stoi(Argv[2]);
        if (Argc > 3)
            options.Runs = std::stoi(Argv[3]);
        if (Argc > 4)
            options.Lanes = std::stoi(Argv[4]);
        if (Argc > 5)
            options.Step = std::chrono::seconds(std::stoi(Argv[5]));
        if (Argc > 6)
            options.Pairings = Argv[6];
    } catch (const std::exception&) {
        std::cerr << "usage: bench_lossrate [loss %] [delay ms] [calls] [lanes] [step s] [pairings]\n";
        return 2;
    }
    std::cout << options.Runs << " registrations and " << options.Runs << " calls per pairing at " << options.Loss * 100
              << " % loss each way, delays up to " << options.DelayMs << " ms, " << options.Lanes << " lanes"
              << std::endl;
    try {
        if (options.Pairings.find("ee") != std::string::npos)
            RunPairing<TLossyPhone, TLossyPhone>("engine-engine", options, EngineCall);
        if (options.Pairings.find("eb") != std::string::npos)
            RunPairing<TLossyPhone, TLossyBaresip>("engine-baresip", options, BaresipCall);
        if (options.Pairings.find("bb") != std::string::npos)
            RunPairing<TLossyBaresip, TLossyBaresip>("baresip-baresip", options, BaresipPairCall);
    } catch (const std::exception& Error) {
        std::cerr << Error.what() << "\n";
        return 1;
    }
    return 0;
}
