// Registrations and calls through Kamailio over a lossy link, step by step: what the loss
// runs prove and the loss-rate bench measures. Every step waits up to a bound and a call
// tells the step it stopped at; a call that stopped is ended on both sides, and whether
// both phones went idle afterwards is part of its result.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "interop/calls/calllab.h"
#include "interop/calls/ourphone.h"
#include "interop/lossyrelay.h"

namespace quorel::lab {

// Users u0, u1, ... of the proxy with a password each (test-only credentials).
std::vector<std::pair<std::string, std::string>> LossUsers(int Count);

// Runs Lane(0..Lanes-1) on a thread each; returns the seconds taken.
double RunLanes(int Lanes, const std::function<void(int Lane)>& Lane);

// The steps of a call, in order.
inline const std::vector<std::string> kCallSteps = {"arrive", "answer", "hold", "resume", "digit", "hang up"};

// How a registration or a call went: the step it stopped at ("" when it completed), what
// the phones had seen then, and whether both phones had no call left afterwards.
struct TLossOutcome {
    std::string Failed;
    std::string Detail;
    bool Idle = true;
};

// One engine of ours behind the relay, on the engine's own clocks.
struct TLossyPhone {
    TLossyPhone(const TLossyRelay& Relay, const std::pair<std::string, std::string>& Credentials);
    // Registers afresh and waits for the registrar's acceptance (one more regok).
    TLossOutcome Register(std::chrono::milliseconds Step);
    // No call of this phone, placed or offered, is left.
    bool Idle();

    TOurPhone Phone;
    std::string User;
};

// baresip behind the relay, with the calls it placed (each ends in one CALL_CLOSED, as
// each offered call does).
struct TLossyBaresip {
    TLossyBaresip(const TProxy& Proxy, const TLossyRelay& Relay,
                  const std::pair<std::string, std::string>& Credentials);
    // Registers afresh and waits for one more REGISTER_OK (or a REGISTER_FAIL).
    TLossOutcome Register(std::chrono::milliseconds Step);
    bool Idle();

    TBaresip Phone;
    std::string User;
    std::string Account;  // its line in baresip's accounts file
    int Dialed = 0;
};

// One call: ring, answer, hold and resume by one side, a digit by INFO from the other (by
// RTP event between two baresips, which send no INFO), and a hang-up. Even Numbers are
// placed by A, odd ones by B; who holds and hangs up alternates every second call, so
// each side acts after the other has.
TLossOutcome EngineCall(TLossyPhone& A, TLossyPhone& B, int Number, std::chrono::milliseconds Step);
TLossOutcome BaresipCall(TLossyPhone& A, TLossyBaresip& B, int Number, std::chrono::milliseconds Step);
TLossOutcome BaresipPairCall(TLossyBaresip& A, TLossyBaresip& B, int Number, std::chrono::milliseconds Step);

}  // namespace quorel::lab
