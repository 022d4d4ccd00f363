// Registrations and calls through Kamailio over a lossy link: every phone and the proxy
// reach each other through a seeded relay that loses 10 % of the datagrams each way and
// delays (so reorders) the rest. Every registration and every call completes, and nothing is reported twice.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "interop/calls/lossrun.h"

namespace quorel {
namespace {

using namespace std::chrono_literals;
using lab::TLossyPhone;
using lab::TLossyRelay;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Sanitized builds run 3-10 times slower: they prove the same on fewer runs.
constexpr int kLanes = 4;
constexpr int kRuns = kSanitized ? 24 : 200;  // registrations, and calls, over all lanes
// Each datagram is also held 0-40 ms, so that many overtake one another.
constexpr TLossyRelay::TLoss kLoss{0.10, 40};
// Long enough for a request lost six times in a row; a bound for a failure only.
constexpr auto kStep = 60s;

class LossRun : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (HasFailure())
            std::cerr << "proxy log:\n" << Proxy.LogTail();
    }
    // Runs Lane(0..kLanes-1) on a thread each and reports the time taken.
    void RunLanes(const char* What, const std::function<void(int Lane)>& Lane)
    {
        const double seconds = lab::RunLanes(kLanes, Lane);
        std::cout << What << ": " << kRuns << " in " << seconds << " s at " << kLoss.DropRate * 100
                  << " % loss each way, delays up to " << kLoss.MaxDelayMs << " ms" << std::endl;
    }
    // Fails with where a call or registration stopped, and what the phones saw.
    static void Expect(const lab::TLossOutcome& Outcome, const std::string& What)
    {
        EXPECT_EQ(Outcome.Failed, "") << What << "\n" << Outcome.Detail;
        EXPECT_TRUE(Outcome.Idle) << What << " left a call behind";
    }

    const std::vector<std::pair<std::string, std::string>> Users = lab::LossUsers(2 * kLanes);
    // Every phone reaches the proxy through it, and the proxy every phone.
    TLossyRelay Relay{"127.0.0.1", 0, kLoss, 1000};
    lab::TProxy Proxy{Users, &Relay};
};

TEST_F(LossRun, EnginesRegisterAndCallEachOther)
{
    std::vector<std::unique_ptr<TLossyPhone>> phones;
    for (int i = 0; i < 2 * kLanes; ++i)
        phones.push_back(std::make_unique<TLossyPhone>(Relay, Users[i]));

    RunLanes("registrations", [&](int Lane) {
        for (int i = Lane; i < kRuns; i += kLanes)
            Expect(phones[2 * Lane + i / kLanes % 2]->Register(kStep), "registration " + std::to_string(i));
    });
    RunLanes("calls between engines", [&](int Lane) {
        for (int i = Lane; i < kRuns && !::testing::Test::HasFailure(); i += kLanes)
            Expect(lab::EngineCall(*phones[2 * Lane], *phones[2 * Lane + 1], i / kLanes, kStep),
                   "call " + std::to_string(i));
    });
    ASSERT_FALSE(HasFailure());

    // Every notification once per call, counted the way EngineCall takes turns.
    for (int lane = 0; lane < kLanes; ++lane) {
        const int calls = (kRuns - lane + kLanes - 1) / kLanes;
        const int registrations = calls;  // the same turns, the same share
        for (const int side : {0, 1}) {
            const TLossyPhone& phone = *phones[2 * lane + side];
            SCOPED_TRACE(phone.User);
            int placed = 0;
            int held = 0;
            int registered = 0;
            for (int n = 0; n < calls; ++n) {
                const bool calls0 = n % 2 == 0;
                const bool callerActs = n / 2 % 2 == 0;
                placed += calls0 == (side == 0);
                held += (calls0 == (side == 0)) == callerActs;
            }
            for (int n = 0; n < registrations; ++n)
                registered += n % 2 == side;
            const auto handler = phone.Phone.Handler;
            int digits = 0;
            for (char d = '0'; d <= '9'; ++d)
                digits += handler->Count(std::string("dtmf ") + d);
            EXPECT_EQ(handler->Count("regok"), registered);
            EXPECT_EQ(handler->Count("regbye"), 0);
            EXPECT_EQ(handler->Count("invite"), calls - placed);
            EXPECT_EQ(handler->Count("inviteok"), placed + 2 * held);
            EXPECT_EQ(digits, held);
            EXPECT_EQ(handler->Count("startmedia"), calls);
            EXPECT_EQ(handler->Count("stopmedia"), calls);
            EXPECT_EQ(handler->Count("bye"), calls);
            EXPECT_LE(handler->Count("ringback"), placed);
        }
    }
}

TEST_F(LossRun, EngineAndBaresipCallEachOther)
{
    // baresip's users follow ours; each lane has one of ours and one baresip.
    std::vector<std::unique_ptr<TLossyPhone>> ours;
    std::vector<std::unique_ptr<lab::TLossyBaresip>> far;
    for (int lane = 0; lane < kLanes; ++lane) {
        ours.push_back(std::make_unique<TLossyPhone>(Relay, Users[2 * lane]));
        Expect(ours.back()->Register(kStep), Users[2 * lane].first);
        far.push_back(std::make_unique<lab::TLossyBaresip>(Proxy, Relay, Users[2 * lane + 1]));
    }
    ASSERT_FALSE(HasFailure());
    RunLanes("calls with baresip", [&](int Lane) {
        for (int i = Lane; i < kRuns && !::testing::Test::HasFailure(); i += kLanes)
            Expect(lab::BaresipCall(*ours[Lane], *far[Lane], i / kLanes, kStep), "call " + std::to_string(i));
    });
    ASSERT_FALSE(HasFailure());
    for (int lane = 0; lane < kLanes; ++lane) {
        const int calls = (kRuns - lane + kLanes - 1) / kLanes;
        const int ourCalls = (calls + 1) / 2;
        lab::TBaresip& phone = far[lane]->Phone;
        EXPECT_EQ(lab::Count(phone, "CALL_INCOMING"), ourCalls);
        EXPECT_EQ(lab::Count(phone, "CALL_ESTABLISHED"), calls);
        EXPECT_EQ(lab::Count(phone, "CALL_CLOSED"), calls);
        // baresip answers a copy of an INFO (ours sent again, or the proxy's) as a new one
        // now and then: its count is a floor, ours is exact.
        EXPECT_GE(lab::Count(phone, "CALL_DTMF_START"), calls);
        EXPECT_EQ(ours[lane]->Phone.Handler->Count("invite"), calls - ourCalls);
        EXPECT_EQ(ours[lane]->Phone.Handler->Count("regbye"), 0);
    }
}

}  // namespace
}  // namespace quorel
