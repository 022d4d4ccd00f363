// The call object: creation values, state changes and their notifications, the route
// set, media start and stop with a real RTP socket, received digits, and concurrent use.
#include "sip/call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/error.h"
#include "sip/sipmessage.h"
#include "support/sippeer.h"

namespace quorel {
namespace {

using test::FreeUdpPort;
using test::MakeTestAccount;
using test::TRecordingHandler;

// True while some socket is bound to the UDP port (from the kernel's own table).
bool UdpPortOpen(int32_t Port)
{
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        const auto colon = line.find(':', line.find(':') + 1);
        if (colon != std::string::npos && std::stoi(line.substr(colon + 1, 4), nullptr, 16) == Port)
            return true;
    }
    return false;
}

struct TCallTest : ::testing::Test {
    std::shared_ptr<TRecordingHandler> handler = std::make_shared<TRecordingHandler>();
    uint32_t ticks = 100000;
    std::shared_ptr<TCall> call =
        std::make_shared<TCall>(MakeTestAccount(), "", handler, TClock{}, [this] { return ticks; });
};

// What a call offers and sends before anything is negotiated: an idle outgoing call with
// fresh identifiers (a Call-ID of 32 characters, a 9-character tag, an RFC 3261 branch),
// both audio directions on the default devices, and the creation time of the given clock.
// Every state against every group, written out from what each state means, so that a state
// added to the enumeration or moved between groups shows here.
TEST(CallStateGroups, EachStateBelongsToTheGroupsItsMeaningGives)
{
    const struct {
        TCallState State;
        bool Connecting, SettingUp, Established, Transferring, Answered, Live;
    } table[] = {
        {csInactive, false, false, false, false, false, false},
        {csConnecting, true, true, false, false, false, true},
        {csAutConnecting, true, true, false, false, false, true},
        {csRinging, false, true, false, false, false, true},
        {csActive, false, false, true, false, true, true},
        {csDisconnecting, false, false, false, false, false, false},
        {csAutDisconnecting, false, false, false, false, false, false},
        {csHold, false, false, true, false, true, true},
        {csTransferring, false, false, false, true, true, true},
        {csAutTransferring, false, false, false, true, true, true},
    };
    ASSERT_EQ(std::size(table), size_t(csAutTransferring) + 1);
    for (const auto& row : table) {
        SCOPED_TRACE("state " + std::to_string(int(row.State)));
        EXPECT_EQ(IsConnecting(row.State), row.Connecting);
        EXPECT_EQ(IsSettingUp(row.State), row.SettingUp);
        EXPECT_EQ(IsEstablished(row.State), row.Established);
        EXPECT_EQ(IsTransferring(row.State), row.Transferring);
        EXPECT_EQ(IsAnswered(row.State), row.Answered);
        EXPECT_EQ(IsLive(row.State), row.Live);
    }
}

TEST_F(TCallTest, NewCallIsIdleWithFreshIdentifiers)
{
    EXPECT_EQ(call->GetState(), csInactive);
    EXPECT_EQ(call->GetCallType(), ctOutgoing);
    EXPECT_FALSE(call->GetActive());
    EXPECT_FALSE(call->GetOnHold());
    EXPECT_EQ(call->RouteSetCount(), 0);
    EXPECT_EQ(call->GetRouteHeader(), "");
    EXPECT_EQ(call->GetCallID().size(), 32u);
    EXPECT_EQ(call->GetLocalTag().size(), 9u);
    EXPECT_EQ(call->GetBranch().rfind("z9hG4bK", 0), 0u);
    EXPECT_EQ(call->GetSessionNo(), 0);
    EXPECT_EQ(call->GetSendRecv(), "sendrecv");
    EXPECT_EQ(call->GetAudioInDeviceID(), -1);
    EXPECT_EQ(call->GetAudioOutDeviceID(), -1);
    EXPECT_TRUE(call->GetEnableAudioIn());
    EXPECT_TRUE(call->GetEnableAudioOut());

    // An incoming call keeps the Call-ID it was given; two calls never share a tag or a branch.
    TCall incoming(MakeTestAccount(), "abc@host", nullptr, [] { return 46000.5; });
    EXPECT_EQ(incoming.GetCallID(), "abc@host");
    EXPECT_NE(incoming.GetLocalTag(), call->GetLocalTag());
    EXPECT_NE(incoming.GetBranch(), call->GetBranch());
    EXPECT_DOUBLE_EQ(incoming.GetCallTime(), 46000.5);
}

TEST_F(TCallTest, EndingTheCallNotifiesOnceAndAlwaysSignalsDisconnect)
{
    call->SetState(csInactive);  // already inactive: no notification, but the event is set
    EXPECT_EQ(handler->Count("bye"), 0);
    EXPECT_TRUE(call->GetDisconnectEvent().Wait(0));

    call->SetState(csActive);
    EXPECT_FALSE(call->GetDisconnectEvent().IsSet());
    call->SetState(csInactive);
    call->SetState(csInactive);
    EXPECT_EQ(handler->Count("bye"), 1);
    EXPECT_TRUE(call->GetDisconnectEvent().Wait(0));
    EXPECT_FALSE(call->GetDisconnectEvent().IsSet()) << "auto-reset: one waiter takes the signal";
}

TEST_F(TCallTest, RouteSetIsStoredReversedAndWrittenInEachForm)
{
    const TSipMessage msg(
        "SIP/2.0 200 OK\r\nRecord-Route: <sip:r1;lr>, <sip:r2;lr>\r\nRecord-Route: <sip:r3;lr>\r\n"
        "CSeq: 1 INVITE\r\nCall-ID: x\r\nContent-Length: 0\r\n\r\n");
    call->SetRouteSet(msg);
    EXPECT_EQ(call->RouteSetCount(), 3);
    EXPECT_EQ(call->GetRouteHeader(), "Route: <sip:r3;lr>,<sip:r2;lr>,<sip:r1;lr>\r\n");
    EXPECT_EQ(call->GetRouteHeaders(), "Route: <sip:r1;lr>\r\nRoute: <sip:r2;lr>\r\nRoute: <sip:r3;lr>\r\n");
    EXPECT_EQ(call->GetRecordRouteHeaders(),
              "Record-Route: <sip:r1;lr>\r\nRecord-Route: <sip:r2;lr>\r\nRecord-Route: <sip:r3;lr>\r\n");

    // A message without Record-Route empties the set.
    call->SetRouteSet(TSipMessage("SIP/2.0 200 OK\r\nCSeq: 2 INVITE\r\n\r\n"));
    EXPECT_EQ(call->RouteSetCount(), 0);
    EXPECT_EQ(call->GetRouteHeader(), "");
    EXPECT_EQ(call->GetRouteHeaders(), "");
    EXPECT_EQ(call->GetRecordRouteHeaders(), "");
}

TEST_F(TCallTest, DigitsCloserThanTheSpacingAreDropped)
{
    struct TStep {
        uint32_t AtMs;
        const char* Digit;
        bool Delivered;
    };
    const TStep steps[] = {
        {100000, "1", true},   // well after the call started
        {100100, "5", false},  // 100 ms later: taken for the same key press
        {100230, "5", true},   // 130 ms after the dropped one
        {100349, "6", false},  // 119 ms
        {100469, "", false},   // an empty digit is never delivered but restarts the spacing
        {100589, "7", true},   // exactly 120 ms
    };
    std::string expected;
    for (const auto& step : steps) {
        ticks = step.AtMs;
        call->DtmfReceived(step.Digit);
        if (step.Delivered)
            expected += step.Digit;
        EXPECT_EQ(call->GetUserInput(), expected) << "digit at " << step.AtMs;
    }
}

TEST_F(TCallTest, LettersAreReportedButNotCollected)
{
    call->HandleDtmf("A");
    EXPECT_EQ(call->GetUserInput(), "");
    EXPECT_FALSE(call->GetDtmfEvent().IsSet());
    call->HandleDtmf("");
    call->HandleDtmf("#9");  // only the first character counts
    EXPECT_EQ(call->GetUserInput(), "#");
    EXPECT_EQ(handler->Events(), (std::vector<std::string>{"dtmf A", "dtmf #"}));
}

TEST_F(TCallTest, CollectedDigitReleasesAWaiter)
{
    std::atomic<bool> released{false};
    std::thread waiter([&] { released = call->GetDtmfEvent().Wait(10000); });
    // A pulse reaches only a thread that waits at that moment, so keep pressing until the
    // waiter has been let through.
    while (!released) {
        call->HandleDtmf("7");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    waiter.join();
    EXPECT_EQ(call->GetUserInput().find_first_not_of('7'), std::string::npos);
    EXPECT_FALSE(call->GetDtmfEvent().IsSet()) << "a pulse leaves nothing behind";
}

TEST_F(TCallTest, SilenceIsReportedAndPulsed)
{
    call->SilenceDetected();
    EXPECT_EQ(handler->Count("silence"), 1);
    EXPECT_FALSE(call->GetSilenceEvent().IsSet());
}

TEST_F(TCallTest, MediaOpensAndClosesTheRtpSocket)
{
    const int32_t port = FreeUdpPort();
    call->SetLocalRtpPort(port);
    call->SetActive(true);
    EXPECT_TRUE(call->GetActive());
    EXPECT_TRUE(UdpPortOpen(port));
    call->SetActive(false);
    EXPECT_FALSE(call->GetActive());
    EXPECT_FALSE(UdpPortOpen(port));
    EXPECT_EQ(handler->Events(), (std::vector<std::string>{"startmedia", "stopmedia"}));
}

TEST_F(TCallTest, SocketFailureLeavesMediaOffAndGivesTheDevicesBack)
{
    call->SetLocalRtpPort(-1);
    EXPECT_THROW(call->SetActive(true), Error);
    EXPECT_FALSE(call->GetActive());
    EXPECT_EQ(handler->Events(), (std::vector<std::string>{"startmedia", "stopmedia"}));
}

TEST_F(TCallTest, ReleasingAnActiveCallClosesItsSocket)
{
    const int32_t port = FreeUdpPort();
    auto active = std::make_shared<TCall>(MakeTestAccount(), "", nullptr);
    active->SetLocalRtpPort(port);
    active->SetActive(true);
    ASSERT_TRUE(UdpPortOpen(port));
    active.reset();
    EXPECT_FALSE(UdpPortOpen(port));
}

TEST_F(TCallTest, ACallWithoutSocketsSwitchesItsDevicesButLeavesThePortFree)
{
    const int32_t port = FreeUdpPort();
    call->SetLocalRtpPort(port);
    call->SetWithoutSockets();
    call->SetActive(true);
    EXPECT_TRUE(call->GetActive());
    EXPECT_FALSE(UdpPortOpen(port));
    call->SetActive(false);
    EXPECT_EQ(handler->Events(), (std::vector<std::string>{"startmedia", "stopmedia"}));
}

TEST_F(TCallTest, QueuedDigitsAndClipsAreKept)
{
    call->AddDtmfCode("12");
    call->AddDtmfCode("3");
    EXPECT_EQ(call->GetDtmfCode(), "123");

    call->GetStopPlayingEvent().Set();
    call->PlayWavFile(nullptr);
    EXPECT_FALSE(call->GetStopPlayingEvent().IsSet()) << "a new clip resets the end-of-clip event";
}

// The engine's socket thread and the application thread work on one call at once; run
// under ThreadSanitizer this proves the accessors and media switching race-free.
TEST_F(TCallTest, ConcurrentUseFromTwoThreadsIsSafe)
{
    const int32_t port = FreeUdpPort();
    call->SetLocalRtpPort(port);
    const TSipMessage routed("SIP/2.0 200 OK\r\nRecord-Route: <sip:p;lr>\r\nCSeq: 1 INVITE\r\n\r\n");
    std::atomic<bool> stop{false};
    std::thread engine([&] {
        // At least one round, however soon the stop comes: the checks after the join read
        // what it wrote.
        for (int i = 0; i == 0 || !stop; ++i) {
            call->Lock();
            call->SetRemoteTag("tag" + std::to_string(i));
            call->SetRouteSet(routed);
            call->SetVia("Via: SIP/2.0/UDP 10.0.0.1\r\n");
            call->SetState(i % 2 ? csActive : csRinging);
            call->Unlock();
            call->AddDtmfCode("1");
            call->HandleDtmf("2");
        }
    });
    for (int i = 0; i < 20; ++i) {
        call->Lock();
        call->SetActive(true);
        call->Unlock();
        // Each text is read whole, as one of the values written, never half of one.
        const std::string tag = call->GetRemoteTag();
        EXPECT_TRUE(tag.empty() || tag.rfind("tag", 0) == 0) << tag;
        const std::string routes = call->GetRouteHeaders();
        EXPECT_TRUE(routes.empty() || routes == "Route: <sip:p;lr>\r\n") << routes;
        call->SetEnableAudioIn(i % 2);
        call->GetUserInput();
        call->Lock();
        call->SetActive(false);
        call->Unlock();
    }
    stop = true;
    engine.join();
    EXPECT_FALSE(call->GetActive());
    EXPECT_EQ(call->GetRouteHeaders(), "Route: <sip:p;lr>\r\n");
}

}  // namespace
}  // namespace quorel
