// TRtpPortPool: drawing the ports and giving them back.
#include "sip/rtpportpool.h"

#include <algorithm>
#include <optional>

#include "base/error.h"

namespace quorel {

TUdpPortHold TRtpPortPool::Take()
{
    std::lock_guard lock(FLock);
    const int32_t portMin = FMin;
    const int32_t portMax = FMax;
    // With 22000 and 24000, draws is 2000/2 - 1 = 999, so drawn runs from 22000 to 23996; a range
    // too narrow for any draw starts at portMin.
    const int32_t draws = (portMax - portMin) / 2 - 1;
    const int32_t drawn = portMin + 2 * (draws > 0 ? std::uniform_int_distribution<int32_t>(0, draws - 1)(FRandom) : 0);
    // A port is free only if none handed out matches it and its hold can be built; the hold keeps
    // the bound socket.
    const auto hold = [this](int32_t Port) -> std::optional<TUdpPortHold> {
        if (std::find(FTaken.begin(), FTaken.end(), Port) != FTaken.end())
            return std::nullopt;
        try {
            return TUdpPortHold(Port);
        } catch (const Error&) {
            return std::nullopt;  // another socket holds it
        }
    };
    std::optional<TUdpPortHold> held = hold(drawn);
    for (int32_t port = drawn + 2; !held && port <= portMax; port += 2)
        held = hold(port);
    for (int32_t port = drawn - 2; !held && port >= portMin; port -= 2)
        held = hold(port);
    if (!held)
        throw Error("No local UDP port numbers available.");
    // The port is recorded before the lock is released, so a concurrent Take cannot hand it out
    // again before GiveBack.
    FTaken.push_back(held->Port());
    return std::move(*held);
}

void TRtpPortPool::GiveBack(int32_t Port)
{
    std::lock_guard lock(FLock);
    if (const auto it = std::find(FTaken.begin(), FTaken.end(), Port); it != FTaken.end())
        FTaken.erase(it);
}

}  // namespace quorel
