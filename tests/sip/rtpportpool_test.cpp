// The RTP port pool on its own: ranges drawn from ports that were free a moment ago, other
// sockets holding some of them, and two threads drawing at once.
#include "sip/rtpportpool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.h"
#include "support/sippeer.h"

namespace quorel {
namespace {

// A pool over Pairs even ports in a row that were free a moment ago; First is the lowest.
struct TFreeRange {
    explicit TFreeRange(int32_t Pairs) : First(test::FreeEvenPortPairs(Pairs)), Last(First + 2 * (Pairs - 1))
    {
        Pool.SetMin(First);
        Pool.SetMax(Last);
    }
    int32_t First;
    int32_t Last;
    TRtpPortPool Pool{12345};
};

bool CanBind(int32_t Port)
{
    try {
        TUdpPortHold probe(Port);
        return true;
    } catch (const Error&) {
        return false;
    }
}

TEST(RtpPortPool, DrawsEveryEvenPortOfItsRangeOnceThenRunsOut)
{
    EXPECT_EQ(TRtpPortPool(1).GetMin(), 22000);
    EXPECT_EQ(TRtpPortPool(1).GetMax(), 24000);
    TFreeRange range(6);
    std::vector<TUdpPortHold> holds;
    for (int i = 0; i < 6; ++i)
        holds.push_back(range.Pool.Take());
    std::vector<int32_t> ports;
    for (const TUdpPortHold& hold : holds)
        ports.push_back(hold.Port());
    std::sort(ports.begin(), ports.end());
    const int32_t f = range.First;
    EXPECT_EQ(ports, (std::vector<int32_t>{f, f + 2, f + 4, f + 6, f + 8, f + 10}));
    try {
        range.Pool.Take();
        ADD_FAILURE() << "no exception";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "No local UDP port numbers available.");
    }
}

// A port is bound as it is handed out: no other socket can take it before the call's media
// does, and it stays the call's (for no other draw) once the hold has gone, until it is
// given back.
TEST(RtpPortPool, PortIsBoundAsItIsHandedOutAndKeptUntilGivenBack)
{
    TFreeRange range(1);
    std::optional<TUdpPortHold> hold = range.Pool.Take();
    ASSERT_EQ(hold->Port(), range.First);
    EXPECT_FALSE(CanBind(range.First)) << "the port was handed out unbound";
    hold.reset();  // the media took it over and ended
    EXPECT_THROW(range.Pool.Take(), Error);
    range.Pool.GiveBack(range.First);
    EXPECT_EQ(range.Pool.Take().Port(), range.First);
}

// Another program's socket on a port of the range: the pool passes over it, and draws the
// port once it is free again.
TEST(RtpPortPool, PortHeldByAnotherSocketIsPassedOver)
{
    TFreeRange range(2);
    std::optional<TUdpPortHold> other(range.First);
    const TUdpPortHold first = range.Pool.Take();
    EXPECT_EQ(first.Port(), range.Last);
    EXPECT_THROW(range.Pool.Take(), Error);
    other.reset();
    EXPECT_EQ(range.Pool.Take().Port(), range.First);
}

// Two threads drawing at once (two calls set up together) never get one port twice, and
// between them take every port of the range.
TEST(RtpPortPool, TwoThreadsDrawingGetDistinctPorts)
{
    constexpr int kPairs = 16;
    TFreeRange range(kPairs);
    std::vector<TUdpPortHold> taken[2];
    std::vector<std::thread> threads;
    for (auto& mine : taken)
        threads.emplace_back([&range, &mine] {
            for (int i = 0; i < kPairs / 2; ++i)
                mine.push_back(range.Pool.Take());
        });
    for (std::thread& thread : threads)
        thread.join();
    std::vector<int32_t> ports;
    for (const auto& mine : taken)
        for (const TUdpPortHold& hold : mine)
            ports.push_back(hold.Port());
    std::sort(ports.begin(), ports.end());
    EXPECT_EQ(std::adjacent_find(ports.begin(), ports.end()), ports.end()) << "a port was handed out twice";
    ASSERT_EQ(ports.size(), size_t(kPairs));
    EXPECT_EQ(ports.front(), range.First);
    EXPECT_EQ(ports.back(), range.Last);
}

}  // namespace
}  // namespace quorel
