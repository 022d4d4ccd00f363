// TRtpPortPool: the even local ports the engine's calls take for their RTP (the odd one
// above each is its RTCP). A port is handed out bound, with its socket kept in the hold
// the call's media later takes over: a port only found free could be taken by another
// socket (another engine's media, another program) before the call's media starts. A port
// stays ours, for no other call, until it is given back, even once its hold has gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <vector>

#include "net/udp.h"

namespace quorel {

class TRtpPortPool {
public:
    static constexpr int32_t kDefaultMin = 22000;
    static constexpr int32_t kDefaultMax = kDefaultMin + 2000;

    explicit TRtpPortPool(uint32_t Seed) : FRandom(Seed) {}

    // The range ports are drawn from; it may be changed at any time and holds for the next
    // draw (ports already handed out stay with their calls).
    int32_t GetMin() const { return FMin; }
    void SetMin(int32_t Value) { FMin = Value; }
    int32_t GetMax() const { return FMax; }
    void SetMax(int32_t Value) { FMax = Value; }

    // An even port of the range that no call of ours and no other socket holds, bound:
    // drawn at random, else the next free one above, else below. Throws when there is none.
    TUdpPortHold Take();
    // Port is ours no more; a port not handed out (given back twice) is left alone.
    void GiveBack(int32_t Port);

private:
    std::atomic<int32_t> FMin{kDefaultMin};
    std::atomic<int32_t> FMax{kDefaultMax};
    // A leaf lock over FTaken and FRandom, held while a draw binds its port, so that two
    // draws never hand out one port.
    std::mutex FLock;
    std::vector<int32_t> FTaken;
    std::minstd_rand FRandom;
};

}  // namespace quorel
