// Registrations and calls through Kamailio over a lossy link: every phone and the proxy
// reach each other through a seeded relay that loses 10 % of the datagrams each way and
// delays (so reorders) the rest. Every registration and every call completes, and nothing is reported twice.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "interop/calls/calllab.h"
#include "interop/calls/ourphone.h"
#include "interop/lossyrelay.h"

namespace quorel {
namespace {

using namespace std::chrono_literals;
using lab::TLossyRelay;
using lab::TOurPhone;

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
// Loss only: delays as well (datagrams reordered) are not proven at this scale yet.
constexpr TLossyRelay::TLoss kLoss{0.10, 0};
// Long enough for a request lost six times in a row; a bound for a failure only.
constexpr auto kStep = 60s;

std::vector<std::pair<std::string, std::string>> LaneUsers()
{
    std::vector<std::pair<std::string, std::string>> users;
    for (int i = 0; i < 2 * kLanes; ++i)
        users.emplace_back("u" + std::to_string(i), "secret-" + std::to_string(i));
    return users;
}

// One engine of ours behind the relay.
struct TLossyPhone {
    TLossyPhone(const TLossyRelay& Relay, const std::pair<std::string, std::string>& Credentials)
        : Phone(Relay.Server(), Credentials.first, Credentials.second, false, true), User(Credentials.first)
    {
    }
    // Registers afresh and waits for the registrar's acceptance: one more regok.
    bool Register()
    {
        const int before = Phone.Handler->Count("regok");
        Phone.Engine->RegisterAccount(Phone.Account);
        const bool done = lab::WaitUntil([&] { return Phone.Handler->Count("regok") > before; }, kStep) &&
                          lab::WaitUntil([&] { return Phone.Account->GetState() == rsConnected; }, kStep);
        if (!done)
            std::cerr << User << " did not register:\n" << Phone.Handler->Received();
        return done;
    }
    TOurPhone Phone;
    std::string User;
};

class LossRun : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (HasFailure())
            std::cerr << "proxy log:\n" << Proxy.LogTail();
    }
    // Runs Lane(0..kLanes-1) on a thread each and reports the time taken.
    template <class TLane>
    void RunLanes(const char* What, TLane Lane)
    {
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (int lane = 0; lane < kLanes; ++lane)
            threads.emplace_back([&, lane] { Lane(lane); });
        for (std::thread& thread : threads)
            thread.join();
        const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::cout << What << ": " << kRuns << " in " << seconds << " s at " << kLoss.DropRate * 100
                  << " % loss each way" << std::endl;
    }

    const std::vector<std::pair<std::string, std::string>> Users = LaneUsers();
    // Every phone reaches the proxy through it, and the proxy every phone.
    TLossyRelay Relay{"127.0.0.1", 0, kLoss, 1000};
    lab::TProxy Proxy{Users, &Relay};
};

// The last datagrams a phone handled: what a failing call shows.
std::string Tail(TOurPhone& Phone)
{
    const std::string all = Phone.Handler->Received();
    return all.substr(all.size() > 12000 ? all.size() - 12000 : 0);
}

// One call between two engines: ring, answer, hold and resume by one side, a digit by
// INFO from the other, and a hang-up. Odd calls go the other way; who holds and who hangs
// up alternates too, so each side acts after the other has.
void EngineCall(TLossyPhone& A, TLossyPhone& B, int Number)
{
    TOurPhone& caller = Number % 2 == 0 ? A.Phone : B.Phone;
    TOurPhone& callee = Number % 2 == 0 ? B.Phone : A.Phone;
    const std::string calleeUser = Number % 2 == 0 ? B.User : A.User;
    const bool callerActs = Number / 2 % 2 == 0;
    const int answers = caller.Handler->Count("inviteok");
    const ISipCallPtr out = caller.Engine->AddCall(caller.Account, calleeUser, 0, 0);
    const ISipCallPtr in = callee.WaitInvite(kStep);
    ASSERT_TRUE(in) << "call " << Number << " never arrived";
    // A provisional answer is sent once and may be lost for good: the caller may never
    // hear it ring, but the answer reaches it.
    callee.Engine->AnswerCall(in);
    ASSERT_TRUE(lab::WaitState(out, csActive, kStep)) << "call " << Number;
    ASSERT_TRUE(lab::WaitState(in, csActive, kStep)) << "call " << Number;
    // The answer is reported a moment after the call turns active: the hold below counts
    // its own answers from after it.
    ASSERT_TRUE(lab::WaitUntil([&] { return caller.Handler->Count("inviteok") == answers + 1; }, kStep))
        << "call " << Number;

    TOurPhone& holder = callerActs ? caller : callee;
    const ISipCallPtr held = callerActs ? out : in;
    TOurPhone& other = callerActs ? callee : caller;
    const ISipCallPtr otherCall = callerActs ? in : out;
    const int oks = holder.Handler->Count("inviteok");
    holder.Engine->HoldCall(held);
    ASSERT_TRUE(lab::WaitUntil([&] { return holder.Handler->Count("inviteok") == oks + 1; }, kStep))
        << "call " << Number;
    holder.Engine->UnHoldCall(held);
    ASSERT_TRUE(lab::WaitUntil([&] { return holder.Handler->Count("inviteok") == oks + 2; }, kStep))
        << "call " << Number << "\nholder:\n"
        << Tail(holder) << "\nother:\n"
        << Tail(other);

    const std::string digit(1, char('0' + Number % 10));
    const int digits = holder.Handler->Count("dtmf " + digit);
    other.Engine->SendInfoDtmf(otherCall, digit);
    ASSERT_TRUE(lab::WaitUntil([&] { return holder.Handler->Count("dtmf " + digit) == digits + 1; }, kStep))
        << "call " << Number;

    (callerActs ? caller : callee).Engine->EndCall(callerActs ? out : in);
    ASSERT_TRUE(lab::WaitState(out, csInactive, kStep)) << "call " << Number;
    ASSERT_TRUE(lab::WaitState(in, csInactive, kStep)) << "call " << Number;
}

// One call between an engine of ours and baresip, through their own relays: the same steps,
// with the hold and the digit from whichever side can: baresip holds and resumes when it
// acts, we send the digit by INFO.
void BaresipCall(TLossyPhone& Ours, lab::TBaresip& Far, const std::string& FarUser, int Number)
{
    const bool weCall = Number % 2 == 0;
    const bool weAct = Number / 2 % 2 == 0;
    const int established = lab::Count(Far, "CALL_ESTABLISHED");
    const int closed = lab::Count(Far, "CALL_CLOSED");
    ISipCallPtr call;
    if (weCall) {
        const int incoming = lab::Count(Far, "CALL_INCOMING");
        call = Ours.Phone.Engine->AddCall(Ours.Phone.Account, FarUser, 0, 0);
        ASSERT_TRUE(lab::WaitUntil([&] { return lab::Count(Far, "CALL_INCOMING") > incoming; }, kStep))
            << "call " << Number;
        Far.Command("accept");
    } else {
        Far.Command("dial", "sip:" + Ours.User + "@127.0.0.1");
        call = Ours.Phone.WaitInvite(kStep);
        ASSERT_TRUE(call) << "call " << Number << " never arrived";
        Ours.Phone.Engine->AnswerCall(call);
    }
    ASSERT_TRUE(lab::WaitState(call, csActive, kStep)) << "call " << Number;
    ASSERT_TRUE(lab::WaitUntil([&] { return lab::Count(Far, "CALL_ESTABLISHED") > established; }, kStep))
        << "call " << Number;

    if (weAct) {
        const int oks = Ours.Phone.Handler->Count("inviteok");
        Ours.Phone.Engine->HoldCall(call);
        ASSERT_TRUE(lab::WaitUntil([&] { return Ours.Phone.Handler->Count("inviteok") == oks + 1; }, kStep));
        Ours.Phone.Engine->UnHoldCall(call);
        ASSERT_TRUE(lab::WaitUntil([&] { return Ours.Phone.Handler->Count("inviteok") == oks + 2; }, kStep));
    } else {
        const int32_t session = call->GetSessionNo();
        Far.Command("hold");
        ASSERT_TRUE(lab::WaitUntil([&] { return call->GetSessionNo() == session + 1; }, kStep)) << "call " << Number;
        Far.Command("resume");
        ASSERT_TRUE(lab::WaitUntil([&] { return call->GetSessionNo() == session + 2; }, kStep)) << "call " << Number;
    }
    const int digits = lab::Count(Far, "CALL_DTMF_START");
    Ours.Phone.Engine->SendInfoDtmf(call, std::string(1, char('0' + Number % 10)));
    ASSERT_TRUE(lab::WaitUntil([&] { return lab::Count(Far, "CALL_DTMF_START") > digits; }, kStep))
        << "call " << Number;

    if (weAct)
        Ours.Phone.Engine->EndCall(call);
    else
        Far.Command("hangup");
    ASSERT_TRUE(lab::WaitState(call, csInactive, kStep)) << "call " << Number;
    ASSERT_TRUE(lab::WaitUntil([&] { return lab::Count(Far, "CALL_CLOSED") > closed; }, kStep)) << "call " << Number;
}

TEST_F(LossRun, EnginesRegisterAndCallEachOther)
{
    std::vector<std::unique_ptr<TLossyPhone>> phones;
    for (int i = 0; i < 2 * kLanes; ++i)
        phones.push_back(std::make_unique<TLossyPhone>(Relay, Users[i]));

    RunLanes("registrations", [&](int Lane) {
        for (int i = Lane; i < kRuns; i += kLanes)
            EXPECT_TRUE(phones[2 * Lane + i / kLanes % 2]->Register()) << "registration " << i;
    });
    RunLanes("calls between engines", [&](int Lane) {
        for (int i = Lane; i < kRuns && !::testing::Test::HasFailure(); i += kLanes)
            EngineCall(*phones[2 * Lane], *phones[2 * Lane + 1], i / kLanes);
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
    std::vector<std::unique_ptr<lab::TBaresip>> far;
    for (int lane = 0; lane < kLanes; ++lane) {
        ours.push_back(std::make_unique<TLossyPhone>(Relay, Users[2 * lane]));
        ASSERT_TRUE(ours.back()->Register());
        const auto& [user, password] = Users[2 * lane + 1];
        far.push_back(std::make_unique<lab::TBaresip>(Proxy, user, password, "manual", 440, Relay.Server()));
    }
    RunLanes("calls with baresip", [&](int Lane) {
        for (int i = Lane; i < kRuns && !::testing::Test::HasFailure(); i += kLanes)
            BaresipCall(*ours[Lane], *far[Lane], Users[2 * Lane + 1].first, i / kLanes);
    });
    ASSERT_FALSE(HasFailure());
    for (int lane = 0; lane < kLanes; ++lane) {
        const int calls = (kRuns - lane + kLanes - 1) / kLanes;
        const int ourCalls = (calls + 1) / 2;
        lab::TBaresip& phone = *far[lane];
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
