// The lab's lossy link itself: it loses about the share it is given, the same datagrams
// for the same seed, changes their order when it delays, and alters none.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "interop/lossyrelay.h"
#include "support/sippeer.h"
#include "support/wait.h"

namespace quorel {
namespace {

using lab::TLossyRelay;

// Datagram I: its number and a body that a corruption or a cut would change.
std::string Numbered(int I)
{
    return std::to_string(I) + ":" + std::string(size_t(100 + I % 400), char('a' + I % 26));
}

struct TRun {
    std::vector<int> Arrived;  // the numbers, in the order they came
    uint64_t Dropped;
};

// Sends Count datagrams from a phone through a relay to a server and, once the phone is
// known, as many back; returns what arrived on the side Direction names.
TRun Pass(TLossyRelay::TLoss Loss, uint32_t Seed, int Count, TLossyRelay::TDirection Direction)
{
    test::TSipPeer server;
    test::TSipPeer phone;
    TLossyRelay relay("127.0.0.1", server.Port(), Loss, Seed);
    TRun run;
    auto take = [&](test::TSipPeer& To, int TimeoutMs) {
        while (const auto got = To.Receive(TimeoutMs)) {
            const int i = std::stoi(*got);
            EXPECT_EQ(*got, Numbered(i)) << "changed on the way";
            run.Arrived.push_back(i);
        }
    };
    test::TSipPeer& from = Direction == TLossyRelay::dToServer ? phone : server;
    test::TSipPeer& to = Direction == TLossyRelay::dToServer ? server : phone;
    if (Direction == TLossyRelay::dToPhone) {
        // The relay opens the phone's side at its first datagram, which is never lost here.
        relay.SetLoss({});
        phone.SendTo(relay.Port(), "hello");
        EXPECT_TRUE(server.Receive().has_value());
        relay.SetLoss(Loss);
    }
    const int port = Direction == TLossyRelay::dToServer ? relay.Port() : relay.ServerSidePort(phone.Port());
    // One datagram at a time, each taken by the relay before the next and what came
    // through taken at once: a burst would overflow the sockets' buffers, a loss that is
    // not the relay's.
    for (int i = 0; i < Count; ++i) {
        from.SendTo(port, Numbered(i));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (relay.Received(Direction) < uint64_t(i + 1) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        take(to, 0);
    }
    take(to, Loss.MaxDelayMs + 300);
    run.Dropped = relay.Dropped(Direction);
    EXPECT_EQ(run.Arrived.size() + run.Dropped, size_t(Count));
    return run;
}

TEST(LossyRelay, DropsNearTheRateAndTheSameDatagramsForTheSameSeed)
{
    constexpr int kCount = 2000;
    for (const auto direction : {TLossyRelay::dToServer, TLossyRelay::dToPhone}) {
        SCOPED_TRACE(direction == TLossyRelay::dToServer ? "to the server" : "to the phone");
        const TRun first = Pass({0.1, 0}, 7, kCount, direction);
        // 10 % of 2000 is 200; the binomial spread is about 13, so 140..260 always holds
        // for a sound generator.
        EXPECT_NEAR(double(first.Dropped), 200.0, 60.0);
        const TRun again = Pass({0.1, 0}, 7, kCount, direction);
        EXPECT_EQ(std::set<int>(again.Arrived.begin(), again.Arrived.end()),
                  std::set<int>(first.Arrived.begin(), first.Arrived.end()));
        const TRun other = Pass({0.1, 0}, 8, kCount, direction);
        EXPECT_NE(std::set<int>(other.Arrived.begin(), other.Arrived.end()),
                  std::set<int>(first.Arrived.begin(), first.Arrived.end()));
    }
}

TEST(LossyRelay, DelaysChangeTheOrderAndLoseNothing)
{
    const TRun run = Pass({0, 40}, 3, 300, TLossyRelay::dToServer);
    ASSERT_EQ(run.Arrived.size(), 300u);
    EXPECT_EQ(std::set<int>(run.Arrived.begin(), run.Arrived.end()).size(), 300u) << "no datagram twice";
    int overtaken = 0;
    for (size_t i = 1; i < run.Arrived.size(); ++i)
        overtaken += run.Arrived[i] < run.Arrived[i - 1];
    EXPECT_GT(overtaken, 10);
}

TEST(LossyRelay, BlackHoleAndFilterDropWhatTheyName)
{
    test::TSipPeer server;
    test::TSipPeer phone;
    TLossyRelay relay("127.0.0.1", server.Port(), {}, 1);
    relay.SetFilter([](TLossyRelay::TDirection, const std::string& Datagram) { return Datagram == "drop me"; });
    phone.SendTo(relay.Port(), "drop me");
    phone.SendTo(relay.Port(), "keep me");
    EXPECT_EQ(server.Receive().value_or(""), "keep me");
    relay.SetBlackHole(true);
    phone.SendTo(relay.Port(), "lost");
    server.SendTo(relay.ServerSidePort(phone.Port()), "lost too");
    EXPECT_FALSE(server.Receive(200).has_value());
    EXPECT_FALSE(phone.Receive(200).has_value());
    relay.SetBlackHole(false);
    server.SendTo(relay.ServerSidePort(phone.Port()), "back");
    EXPECT_EQ(phone.Receive().value_or(""), "back");
    EXPECT_EQ(relay.Dropped(TLossyRelay::dToServer), 2u);
    EXPECT_EQ(relay.Dropped(TLossyRelay::dToPhone), 1u);
}

}  // namespace
}  // namespace quorel
