// TSipEngineHooks: what the engine asks the outside world for (the time, names), in one
// place so that a test replaces any of them with one call. Each member has the system's
// answer by default.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "net/iputils.h"
#include "net/srvresolver.h"
#include "sip/datetime.h"

namespace quorel {

struct TSipEngineHooks {
    using TElapsedClock = std::function<std::chrono::steady_clock::time_point()>;
    using TResolver = std::function<std::vector<std::string>(const std::string& Name)>;
    using TServerLookup = std::function<std::vector<TSipTarget>(const std::string& Name)>;

    // The local clock that stamps registration and call times (what the application reads).
    TClock Clock = NowDateTime;
    // The monotonic clock timeouts are measured with: a step of the local clock (daylight
    // saving, a correction) neither ends calls nor delays renewals. Empty: the system's
    // steady clock, and the timer thread runs the transaction timers; set, the timer thread
    // leaves them to TSipEngine::RunTimers, called by the clock's owner after moving it.
    TElapsedClock ElapsedClock;
    // Every name the engine looks up as a host (a Contact host, the accounts' servers and
    // proxies, the STUN server): its IPv4 addresses as dotted quads, none when it does not
    // resolve.
    TResolver Resolver = ResolveHostAll;
    // Where a server (or proxy) given as a name without a port is reached: its "_sip._udp"
    // service records through the system's name servers. A lookup that throws counts as
    // one that found none.
    TServerLookup ServerLookup = [](const std::string& Name) { return TSrvResolver().ResolveServer(Name); };
};

}  // namespace quorel
