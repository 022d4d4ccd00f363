// The call lab itself: the proxy runs the standard routing with authentication, and
// baresip registers through it and answers a call that the proxy routes to it.
#include <gtest/gtest.h>

#include "interop/calls/calllab.h"

namespace quorel {
namespace {

TEST(CallLabTest, ProxyChallengesLocalCallersAndRoutesToTheRegisteredPhone)
{
    lab::TProxy proxy;
    lab::TBaresip bob(proxy, "bob", "bob-secret");
    EXPECT_NE(proxy.Locations().find("@127.0.0.1:" + std::to_string(bob.SipPort())), std::string::npos)
        << proxy.Locations();

    // A caller from another domain needs no credentials to reach a local user; it hangs
    // up after the call was answered and acknowledged, along the proxy's route set.
    lab::TScratchDir dir;
    lab::TProcess sipp({"sipp",
                        "-sf",
                        std::string(QUOREL_SOURCE_DIR) + "/tests/interop/calls/uac_rr.xml",
                        "-i",
                        "127.0.0.2",
                        "-p",
                        std::to_string(lab::FreeTcpPort()),
                        "-s",
                        "bob",
                        "-m",
                        "1",
                        "-d",
                        "500",
                        "-timeout",
                        "15s",
                        "-timeout_error",
                        "-nostdin",
                        "-trace_msg",
                        "-message_file",
                        dir.Path() + "/msg.log",
                        "127.0.0.1:" + std::to_string(proxy.Port())},
                       dir.Path() + "/sipp.log");
    EXPECT_EQ(sipp.Wait(std::chrono::milliseconds(20000)), 0) << lab::RunCapture("cat " + dir.Path() + "/msg.log");
    EXPECT_FALSE(bob.WaitEvent("CALL_ESTABLISHED").empty()) << bob.Log();
    EXPECT_FALSE(bob.WaitEvent("CALL_CLOSED").empty()) << bob.Log();
}

TEST(CallLabTest, PhonesOfTheProxyCallEachOtherWithCredentials)
{
    lab::TProxy proxy;
    lab::TBaresip bob(proxy, "bob", "bob-secret");
    lab::TBaresip carol(proxy, "carol", "carol-secret");
    carol.Command("dial", "sip:bob@127.0.0.1");
    EXPECT_FALSE(carol.WaitEvent("CALL_ESTABLISHED").empty()) << carol.Log() << proxy.Log();
    EXPECT_FALSE(bob.WaitEvent("CALL_ESTABLISHED").empty()) << bob.Log();
    bob.Command("hangup");
    EXPECT_FALSE(carol.WaitEvent("CALL_CLOSED").empty()) << carol.Log();
}

}  // namespace
}  // namespace quorel
