// Calls through a real proxy: our engine against baresip and against a second engine of
// ours, all registered to Kamailio running its standard routing with digest users.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "clips/clipints.h"
#include "interop/calls/calllab.h"
#include "interop/calls/ourphone.h"
#include "media/audio_file.h"
#include "sip/datetime.h"
#include "support/audio.h"
#include "support/handler.h"
#include "support/sippeer.h"

namespace quorel {
namespace {

using namespace std::chrono_literals;
using lab::Count;
using lab::TOurPhone;
using lab::WaitState;

class CallsTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (HasFailure())
            std::cerr << "proxy log:\n" << Proxy.LogTail();
    }

    lab::TProxy Proxy;
};

TEST_F(CallsTest, DigitByInfoReachesBaresip)
{
    lab::TBaresip bob(Proxy, "bob", "bob-secret");
    TOurPhone alice(Proxy, "alice", "alice-secret");
    const ISipCallPtr call = alice.Engine->AddCall(alice.Account, "bob", 0, 0);
    ASSERT_TRUE(WaitState(call, csActive)) << bob.Log();
    alice.Engine->SendInfoDtmf(call, "5");
    const std::string dtmf = bob.WaitEvent("CALL_DTMF_START");
    EXPECT_NE(dtmf.find("\"param\":\"5\""), std::string::npos) << dtmf << bob.Log() << alice.Handler->Received();
}

TEST_F(CallsTest, BaresipCallsEngineAndHangsUp)
{
    lab::TBaresip bob(Proxy, "bob", "bob-secret");
    TOurPhone alice(Proxy, "alice", "alice-secret");
    bob.Command("dial", "sip:alice@127.0.0.1");
    const ISipCallPtr call = alice.WaitInvite();
    ASSERT_TRUE(call) << bob.Log();
    alice.Engine->AnswerCall(call);
    EXPECT_FALSE(bob.WaitEvent("CALL_ESTABLISHED").empty()) << bob.Log();
    EXPECT_EQ(call->GetState(), csActive);
    bob.Command("hangup");
    EXPECT_TRUE(WaitState(call, csInactive));
    EXPECT_EQ(call->GetReason(), "");
}

TEST_F(CallsTest, TwoEnginesCallEachOther)
{
    TOurPhone alice(Proxy, "alice", "alice-secret");
    TOurPhone carol(Proxy, "carol", "carol-secret");
    const ISipCallPtr outgoing = alice.Engine->AddCall(alice.Account, "carol", 0, 0);
    const ISipCallPtr incoming = carol.WaitInvite();
    ASSERT_TRUE(incoming);
    EXPECT_TRUE(WaitState(outgoing, csRinging));
    carol.Engine->AnswerCall(incoming);
    ASSERT_TRUE(WaitState(outgoing, csActive));

    alice.Engine->SendInfoDtmf(outgoing, "7");
    EXPECT_TRUE(lab::WaitUntil([&] { return incoming->GetUserInput() == "7"; }));
    EXPECT_TRUE(lab::WaitUntil([&] { return carol.Handler->Count("dtmf 7") == 1; }));

    // The side that was called holds and resumes along the same dialog.
    carol.Engine->HoldCall(incoming);
    EXPECT_TRUE(lab::WaitUntil([&] { return carol.Handler->Count("inviteok") == 1; }));
    EXPECT_EQ(incoming->GetState(), csHold);
    carol.Engine->UnHoldCall(incoming);
    EXPECT_TRUE(lab::WaitUntil([&] { return carol.Handler->Count("inviteok") == 2; }));

    carol.Engine->EndCall(incoming);
    EXPECT_TRUE(WaitState(outgoing, csInactive));
    EXPECT_TRUE(WaitState(incoming, csInactive));
}

// The far end holds and resumes; then the side that did not re-INVITE sends a digit and
// transfers, as caller and as callee. The proxy routes those requests, and the BYE that
// ends the transfer, only along the route set the dialog was set up with.
TEST_F(CallsTest, SideThatDidNotHoldSendsADigitAndTransfersAfterwards)
{
    lab::TBaresip bob(Proxy, "bob", "bob-secret");
    lab::TBaresip carol(Proxy, "carol", "carol-secret");
    TOurPhone alice(Proxy, "alice", "alice-secret");
    for (const bool aliceCalls : {true, false}) {
        SCOPED_TRACE(aliceCalls ? "alice calls" : "bob calls");
        ISipCallPtr call;
        if (aliceCalls) {
            call = alice.Engine->AddCall(alice.Account, "bob", 0, 0);
        } else {
            bob.Command("dial", "sip:alice@127.0.0.1");
            call = alice.WaitInvite();
            ASSERT_TRUE(call) << bob.Log();
            alice.Engine->AnswerCall(call);
        }
        ASSERT_TRUE(WaitState(call, csActive)) << bob.Log();
        ASSERT_TRUE(lab::WaitUntil([&] { return bob.Events().size() > 0; }));
        const int32_t session = call->GetSessionNo();
        bob.Command("hold");
        ASSERT_TRUE(lab::WaitUntil([&] { return call->GetSessionNo() == session + 1; })) << bob.Log();
        bob.Command("resume");
        ASSERT_TRUE(lab::WaitUntil([&] { return call->GetSessionNo() == session + 2; })) << bob.Log();

        alice.Engine->SendInfoDtmf(call, "4");
        const std::string dtmf = bob.WaitEvent("CALL_DTMF_START");
        EXPECT_NE(dtmf.find("\"param\":\"4\""), std::string::npos) << alice.Handler->Received();
        const int established = Count(carol, "CALL_ESTABLISHED");
        const int closed = Count(bob, "CALL_CLOSED");
        alice.Engine->TransferCall(call, "carol");
        EXPECT_TRUE(WaitState(call, csInactive)) << alice.Handler->Received();
        ASSERT_TRUE(lab::WaitUntil([&] { return Count(carol, "CALL_ESTABLISHED") > established; })) << carol.Log();
        carol.Command("hangup");
        // bob's call with alice and then the one with carol are over before the next round.
        ASSERT_TRUE(lab::WaitUntil([&] { return Count(bob, "CALL_CLOSED") >= closed + 2; })) << bob.Log();
    }
}

TEST_F(CallsTest, CancelBusyAndNoCommonCodecEndCallsBeforeTheAnswer)
{
    lab::TBaresip bob(Proxy, "bob", "bob-secret", "manual");
    TOurPhone alice(Proxy, "alice", "alice-secret");

    const ISipCallPtr call = alice.Engine->AddCall(alice.Account, "bob", 0, 0);
    ASSERT_TRUE(WaitState(call, csRinging)) << bob.Log();
    alice.Engine->EndCall(call);
    EXPECT_TRUE(WaitState(call, csInactive));
    EXPECT_FALSE(bob.WaitEvent("CALL_CLOSED").empty()) << bob.Log();

    bob.Command("dial", "sip:alice@127.0.0.1");
    const ISipCallPtr busy = alice.WaitInvite();
    ASSERT_TRUE(busy);
    alice.Engine->SendBusy(busy);
    alice.Engine->ReleaseCall(busy);
    EXPECT_TRUE(lab::WaitUntil([&] {
        return bob.Events().size() > 0 && bob.Log().find("486 Busy") != std::string::npos;
    })) << bob.Log();

    alice.Engine->SetCodecs({3});
    const size_t offered = alice.Handler->Invites().size();
    bob.Command("dial", "sip:alice@127.0.0.1");
    EXPECT_TRUE(lab::WaitUntil([&] { return bob.Log().find("488 Not Acceptable") != std::string::npos; })) << bob.Log();
    EXPECT_EQ(alice.Handler->Invites().size(), offered);
}

TEST_F(CallsTest, UnansweredCallTimesOutAfterTwoMinutesOfSimulatedTime)
{
    lab::TBaresip bob(Proxy, "bob", "bob-secret", "manual");
    TOurPhone alice(Proxy, "alice", "alice-secret");
    const ISipCallPtr call = alice.Engine->AddCall(alice.Account, "bob", 0, 0);
    ASSERT_TRUE(WaitState(call, csRinging)) << bob.Log();
    alice.Clock = alice.Clock.load() + SecondsToDateTime(119);
    alice.Engine->CheckTimeouts();
    EXPECT_EQ(call->GetState(), csRinging);
    alice.Clock = alice.Clock.load() + SecondsToDateTime(2);
    alice.Engine->CheckTimeouts();
    EXPECT_EQ(call->GetState(), csInactive);
    EXPECT_EQ(call->GetReason(), "408");
}

// What a phone does not do on demand, SIPp does: a caller from another domain that holds
// with a re-INVITE to 0.0.0.0, sends "#" by INFO and hangs up, all through the proxy.
TEST_F(CallsTest, CallerHoldsSendsADigitAndHangsUp)
{
    TOurPhone alice(Proxy, "alice", "alice-secret");
    lab::TScratchDir dir;
    lab::TProcess sipp(
        {"sipp", "-sf", std::string(QUOREL_SOURCE_DIR) + "/tests/interop/calls/uac_hold_info.xml", "-i", "127.0.0.2",
         "-p", std::to_string(test::FreeUdpPort()), "-s", "alice", "-m", "1", "-timeout", "20s", "-timeout_error",
         "-nostdin", "-trace_msg", "-message_file", dir.Path() + "/msg.log", Proxy.Server()},
        dir.Path() + "/sipp.log");
    const ISipCallPtr call = alice.WaitInvite();
    ASSERT_TRUE(call) << sipp.Log();
    alice.Engine->AnswerCall(call);
    EXPECT_EQ(sipp.Wait(25s), 0) << lab::ReadFile(dir.Path() + "/msg.log");
    // SIPp may leave as soon as our answers are on their way, before our side has done.
    EXPECT_TRUE(WaitState(call, csInactive));
    EXPECT_EQ(call->GetRemoteRtpAddress(), "0.0.0.0");
    EXPECT_TRUE(lab::WaitUntil([&] { return alice.Handler->Count("dtmf #") == 1; }));
    EXPECT_EQ(call->GetUserInput(), "#");
}

// SIPp playing one scenario of this folder once, with the messages, the actions' log and
// the errors it writes kept in a scratch folder of its own. Args follow the common options
// (the remote address, for a caller, last).
class TSippCall {
public:
    TSippCall(const std::string& Scenario, const std::vector<std::string>& Args)
        : FProcess(Command(Scenario, Args), FDir.Path() + "/sipp.log")
    {
    }
    int Wait(std::chrono::milliseconds Timeout) { return FProcess.Wait(Timeout); }
    std::string Log() const
    {
        return lab::ReadFile(FDir.Path() + "/msg.log") + lab::ReadFile(FDir.Path() + "/actions.log") +
               lab::ReadFile(FDir.Path() + "/errors.log") + FProcess.Log();
    }

private:
    std::vector<std::string> Command(const std::string& Scenario, const std::vector<std::string>& Args) const
    {
        const std::string dir = FDir.Path();
        std::vector<std::string> command = {"sipp",
                                            "-sf",
                                            std::string(QUOREL_SOURCE_DIR) + "/tests/interop/calls/" + Scenario,
                                            "-m",
                                            "1",
                                            "-timeout",
                                            "30s",
                                            "-timeout_error",
                                            "-nostdin",
                                            "-trace_msg",
                                            "-message_file",
                                            dir + "/msg.log",
                                            "-trace_logs",
                                            "-log_file",
                                            dir + "/actions.log",
                                            "-trace_err",
                                            "-error_file",
                                            dir + "/errors.log"};
        command.insert(command.end(), Args.begin(), Args.end());
        return command;
    }

    lab::TScratchDir FDir;  // first: the process writes into it
    lab::TProcess FProcess;
};

// A caller that writes From and To without angle brackets (SIPp, through the proxy):
// when we hang up, our BYE names both ends as the dialog has them, and the proxy passes
// it on to the caller, whose answer ends the call.
TEST_F(CallsTest, CallerWritingAddressesWithoutBracketsGetsOurBye)
{
    TOurPhone alice(Proxy, "alice", "alice-secret");
    TSippCall sipp("uac_plain_to.xml",
                   {"-i", "127.0.0.2", "-p", std::to_string(test::FreeUdpPort()), "-s", "alice", Proxy.Server()});
    const ISipCallPtr call = alice.WaitInvite();
    ASSERT_TRUE(call) << sipp.Log();
    alice.Engine->AnswerCall(call);
    ASSERT_TRUE(lab::WaitUntil([&] { return alice.Handler->Received().find("ACK sip:") != std::string::npos; }))
        << sipp.Log();
    alice.Engine->EndCall(call);
    EXPECT_EQ(sipp.Wait(25s), 0) << sipp.Log();
    EXPECT_TRUE(WaitState(call, csInactive)) << sipp.Log();
    EXPECT_EQ(call->GetReason(), "200") << alice.Handler->Received();
}

// A callee behind the proxy that holds the call right after accepting our REFER (SIPp):
// its re-INVITE gets our answer at once, receiving only, so its NOTIFY follows at once
// and ends the call with our BYE.
TEST_F(CallsTest, CalleeHoldingRightAfterAcceptingOurTransferIsAnswered)
{
    const int port = test::FreeUdpPort();
    TSippCall sipp("uas_reinvite_after_refer.xml", {"-i", "127.0.0.1", "-p", std::to_string(port)});
    Proxy.AddLocation("bob", "sip:bob@127.0.0.1:" + std::to_string(port));
    TOurPhone alice(Proxy, "alice", "alice-secret");
    const ISipCallPtr call = alice.Engine->AddCall(alice.Account, "bob", 0, 0);
    ASSERT_TRUE(WaitState(call, csActive)) << sipp.Log();
    alice.Engine->TransferCall(call, "carol");
    // Without an answer the callee would repeat its re-INVITE for 32 s before it notifies.
    EXPECT_TRUE(WaitState(call, csInactive, 10s)) << sipp.Log();
    EXPECT_EQ(sipp.Wait(20s), 0) << sipp.Log();
}

TEST_F(CallsTest, SecondChallengeEndsTheCallWithItsReason)
{
    lab::TBaresip bob(Proxy, "bob", "bob-secret");
    TOurPhone alice(Proxy, "alice", "wrong-secret", false);
    const ISipCallPtr call = alice.Engine->AddCall(alice.Account, "bob", 0, 0);
    ASSERT_TRUE(WaitState(call, csInactive));
    EXPECT_EQ(call->GetReason(), "407");
    EXPECT_TRUE(lab::WaitUntil([&] { return alice.Handler->Count("bye") == 1; }));
}

TEST_F(CallsTest, BlindTransferByReferEndsTheTransferredCall)
{
    lab::TBaresip bob(Proxy, "bob", "bob-secret");
    lab::TBaresip carol(Proxy, "carol", "carol-secret");
    TOurPhone alice(Proxy, "alice", "alice-secret");
    const ISipCallPtr call = alice.Engine->AddCall(alice.Account, "bob", 0, 0);
    ASSERT_TRUE(WaitState(call, csActive)) << bob.Log();
    alice.Engine->TransferCall(call, "carol");
    EXPECT_TRUE(WaitState(call, csInactive)) << bob.Log();
    EXPECT_FALSE(carol.WaitEvent("CALL_ESTABLISHED").empty()) << bob.Log() << carol.Log();
}

TEST_F(CallsTest, RingingCallIsRedirectedAndTheCallerFollows)
{
    lab::TBaresip bob(Proxy, "bob", "bob-secret");
    lab::TBaresip carol(Proxy, "carol", "carol-secret");
    TOurPhone alice(Proxy, "alice", "alice-secret");
    bob.Command("dial", "sip:alice@127.0.0.1");
    const ISipCallPtr call = alice.WaitInvite();
    ASSERT_TRUE(call);
    alice.Engine->TransferCall(call, "carol");
    EXPECT_EQ(call->GetState(), csInactive);
    EXPECT_FALSE(carol.WaitEvent("CALL_ESTABLISHED").empty()) << bob.Log() << carol.Log();
}

TEST_F(CallsTest, MessageIsChallengedOnceAndDelivered)
{
    lab::TBaresip bob(Proxy, "bob", "bob-secret");
    TOurPhone alice(Proxy, "alice", "alice-secret");
    alice.Engine->SendTextMessage(alice.Account, "bob", "hello from the lab");
    // baresip itself accepts the retry that carried our credentials.
    EXPECT_TRUE(lab::WaitUntil([&] {
        const std::string received = alice.Handler->Received();
        return received.find("SIP/2.0 200 OK") != std::string::npos &&
               received.find("MESSAGE\r\nCall-ID") != std::string::npos &&
               received.find("Server: baresip") != std::string::npos;
    })) << alice.Handler->Received();
    EXPECT_EQ(alice.Account->GetIMText(), "");
    const std::string received = alice.Handler->Received();
    // Status lines only: "407" may also stand in a random tag, branch or nonce.
    const std::string challenge = "SIP/2.0 407 ";
    ASSERT_NE(received.find(challenge), std::string::npos) << "the proxy challenged";
    EXPECT_EQ(received.find(challenge), received.rfind(challenge)) << "one challenge, one retry";
}

}  // namespace
}  // namespace quorel

namespace quorel {
namespace {

// A tone file in call format.
std::string ToneFile(const lab::TScratchDir& Dir, const std::string& Name, double Hz, double Amplitude, double Seconds)
{
    std::vector<int16_t> samples(size_t(Seconds * 8000));
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = int16_t(Amplitude * std::sin(2 * M_PI * Hz * double(i) / 8000.0));
    const std::string path = Dir.Path() + "/" + Name;
    test::WriteBytes(path, test::CallWav(samples));
    return path;
}

// Waits until Seconds more of audio have been played into Path, then gives the last
// Seconds of it.
std::vector<int16_t> NextPlayed(const std::string& Path, double Seconds)
{
    const size_t start = test::PlayedSamples(Path).size();
    const size_t count = size_t(Seconds * 8000);
    std::vector<int16_t> played;
    lab::WaitUntil([&] {
        played = test::PlayedSamples(Path);
        return played.size() >= start + count;
    });
    if (played.size() < start + count)
        return {};
    return std::vector<int16_t>(played.end() - std::ptrdiff_t(count), played.end());
}

IAudioCodecPtr CreateCodecOrFail(int32_t PayloadType)
{
    IAudioCodecPtr codec;
    EXPECT_TRUE(CreateCodec(PayloadType, codec));
    return codec;
}

// Two engines of ours through the proxy, each with a 1 kHz tone at a quarter of full
// scale as its microphone: with every codec, each side plays the other's tone at 1 kHz
// and at its level.
TEST_F(CallsTest, TwoEnginesCarryAToneBothWaysWithEveryCodec)
{
    lab::TScratchDir dir;
    const std::string tone = ToneFile(dir, "tone.wav", 1000, 8192, 5);
    TOurPhone alice(Proxy, "alice", "alice-secret");
    TOurPhone carol(Proxy, "carol", "carol-secret");
    std::vector<std::pair<int32_t, double>> codecs = {{0, 0.03}, {8, 0.03}, {3, 0.25}};
    if (IsCodecRegistered(110))
        codecs.push_back({110, 0.35});
    for (const auto& [payloadType, tolerance] : codecs) {
        SCOPED_TRACE("payload type " + std::to_string(payloadType));
        const std::string alicePlayed = dir.Path() + "/alice-" + std::to_string(payloadType) + ".wav";
        const std::string carolPlayed = dir.Path() + "/carol-" + std::to_string(payloadType) + ".wav";
        alice.UseAudioFiles(tone, alicePlayed);
        carol.UseAudioFiles(tone, carolPlayed);
        alice.Engine->SetCodecs({payloadType});
        carol.Engine->SetCodecs({payloadType});
        const ISipCallPtr outgoing = alice.Engine->AddCall(alice.Account, "carol", 0, 0);
        const ISipCallPtr incoming = carol.WaitInvite();
        ASSERT_TRUE(incoming);
        carol.Engine->AnswerCall(incoming);
        ASSERT_TRUE(WaitState(outgoing, csActive));
        for (const auto& played : {alicePlayed, carolPlayed}) {
            const auto heard = NextPlayed(played, 1.0);
            ASSERT_FALSE(heard.empty()) << played;
            EXPECT_NEAR(test::ToneFrequency(heard, 0, heard.size(), 8000), 1000.0, 10.0) << played;
            EXPECT_NEAR(test::Rms(heard, 0, heard.size()), 8192 / std::sqrt(2.0), 8192 / std::sqrt(2.0) * tolerance)
                << played;
        }
        EXPECT_EQ(outgoing->GetAudioCodec()->GetPayloadType(), payloadType);
        if (payloadType == 110) {
            // Both sides bound the dynamic number, as a peer of another make needs.
            const auto logs = carol.Handler->Logs();
            const auto bound = [](const std::string& Text) {
                return Text.find("RTP/AVP 110 101\r\na=rtpmap:110 speex/8000\r\n") != std::string::npos;
            };
            EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [&](const std::string& Text) {
                return Text.starts_with("INVITE ") && bound(Text);
            }));
            EXPECT_TRUE(lab::WaitUntil([&] {
                const auto aliceLogs = alice.Handler->Logs();
                return std::any_of(aliceLogs.begin(), aliceLogs.end(), [&](const std::string& Text) {
                    return Text.starts_with("SIP/2.0 200") && bound(Text);
                });
            }));
        }
        EXPECT_GT(outgoing->GetRtpStatistics().PacketsReceived, 40u);
        carol.Engine->EndCall(incoming);
        ASSERT_TRUE(WaitState(outgoing, csInactive));
        carol.Engine->ReleaseCall(incoming);
        alice.Engine->ReleaseCall(outgoing);
    }
}

// A caller through the proxy that offers only Speex, at payload type 98 (SIPp, its audio
// at a socket of the test): we answer Speex at 98 with its binding, send it at 98 and
// play what comes at 98 as Speex.
TEST_F(CallsTest, SpeexOfferedAtAnotherNumberIsAnsweredAndCarriedBothWays)
{
    ASSERT_TRUE(IsCodecRegistered(110));
    lab::TScratchDir dir;
    test::TSipPeer media;
    std::string scenario = lab::ReadFile(std::string(QUOREL_SOURCE_DIR) + "/tests/interop/calls/uac_speex98.xml.in");
    lab::ReplaceAll(scenario, "@RTP_PORT@", std::to_string(media.Port()));
    std::ofstream(dir.Path() + "/uac.xml") << scenario;
    TOurPhone alice(Proxy, "alice", "alice-secret");
    const std::string played = dir.Path() + "/alice.wav";
    alice.UseAudioFiles(ToneFile(dir, "mic.wav", 1000, 8192, 10), played);
    lab::TProcess sipp({"sipp",
                        "-sf",
                        dir.Path() + "/uac.xml",
                        "-i",
                        "127.0.0.2",
                        "-p",
                        std::to_string(test::FreeUdpPort()),
                        "-s",
                        "alice",
                        "-m",
                        "1",
                        "-timeout",
                        "20s",
                        "-timeout_error",
                        "-nostdin",
                        "-trace_msg",
                        "-message_file",
                        dir.Path() + "/msg.log",
                        "-trace_err",
                        "-error_file",
                        dir.Path() + "/errors.log",
                        Proxy.Server()},
                       dir.Path() + "/sipp.log");
    const auto sippLog = [&] {
        return lab::ReadFile(dir.Path() + "/msg.log") + lab::ReadFile(dir.Path() + "/errors.log") + sipp.Log();
    };
    const ISipCallPtr call = alice.WaitInvite();
    ASSERT_TRUE(call) << sippLog();
    ASSERT_EQ(call->GetAudioCodec()->GetPayloadType(), 98);
    alice.Engine->AnswerCall(call);

    // Ours: the microphone's 1 kHz tone, at 98, as Speex.
    const IAudioCodecPtr decoder = CreateCodecOrFail(110);
    std::vector<int16_t> heard;
    while (heard.size() < 50u * 160u) {
        const auto packet = media.Receive();
        ASSERT_TRUE(packet && packet->size() > 12u) << "no RTP from us";
        ASSERT_EQ(uint8_t((*packet)[1]) & 0x7F, 98);
        int16_t pcm[kCodecMaxPcmBytes / 2];
        const int32_t n =
            decoder->Decode(reinterpret_cast<const uint8_t*>(packet->data()) + 12, pcm, int32_t(packet->size() - 12));
        heard.insert(heard.end(), pcm, pcm + n / 2);
    }
    EXPECT_NEAR(test::ToneFrequency(heard, 1600, heard.size(), 8000), 1000.0, 10.0);

    // The caller's: a 500 Hz tone as Speex at 98, paced as a phone sends it.
    const IAudioCodecPtr encoder = CreateCodecOrFail(110);
    const std::vector<int16_t> tone = test::Tone(500, 8192, 75 * 160);
    for (uint16_t i = 0; i < 75; ++i) {
        uint8_t payload[kCodecMaxPayloadBytes];
        const int32_t n = encoder->Encode(tone.data() + size_t(i) * 160, payload);
        media.SendTo(
            call->GetLocalRtpPort(),
            test::Rtp(98, i, i * 160u, 0x5EE5, std::string(reinterpret_cast<const char*>(payload), size_t(n))));
        std::this_thread::sleep_for(20ms);
    }
    std::vector<int16_t> fromCaller;
    ASSERT_TRUE(lab::WaitUntil([&] {
        fromCaller = test::PlayedSamples(played);
        return fromCaller.size() >= 60u * 160u;
    })) << fromCaller.size()
        << " samples played";
    EXPECT_NEAR(test::ToneFrequency(fromCaller, 10 * 160, 60 * 160, 8000), 500.0, 10.0);
    EXPECT_GT(call->GetRtpStatistics().PacketsReceived, 60u);

    EXPECT_EQ(sipp.Wait(20s), 0) << sippLog();
    EXPECT_TRUE(WaitState(call, csInactive));
    // The answer as the caller received it, byte for byte.
    const std::string local = alice.Account->GetMappedLocalIP();
    const std::string answer = "v=0\r\no=- " + std::to_string(call->GetSessionID()) + " 0 IN IP4 " + local +
                               "\r\ns=Kelmar SIP\r\nc=IN IP4 " + local + "\r\nt=0 0\r\nm=audio " +
                               std::to_string(call->GetLocalRtpPort()) +
                               " RTP/AVP 98 101\r\na=rtpmap:98 speex/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
                               "a=fmtp:101 0-16\r\na=sendrecv\r\n";
    EXPECT_NE(lab::ReadFile(dir.Path() + "/msg.log")
                  .find("Content-Length: " + std::to_string(answer.size()) + "\r\n\r\n" + answer),
              std::string::npos)
        << answer << "\n"
        << sippLog();
}

// Hold stops the far side hearing us, resume restores it; mute sends the comfort frame; a
// clip played into the call is heard instead of the microphone.
TEST_F(CallsTest, HoldMuteAndClipAsTheFarSideHearsThem)
{
    lab::TScratchDir dir;
    const std::string tone = ToneFile(dir, "tone.wav", 1000, 8192, 5);
    const std::string clip = ToneFile(dir, "clip.wav", 440, 8192, 3);
    TOurPhone alice(Proxy, "alice", "alice-secret");
    TOurPhone carol(Proxy, "carol", "carol-secret");
    const std::string alicePlayed = dir.Path() + "/alice.wav";
    alice.UseAudioFiles(tone, alicePlayed);
    carol.UseAudioFiles(tone, dir.Path() + "/carol.wav");
    const ISipCallPtr outgoing = alice.Engine->AddCall(alice.Account, "carol", 0, 0);
    const ISipCallPtr incoming = carol.WaitInvite();
    ASSERT_TRUE(incoming);
    carol.Engine->AnswerCall(incoming);
    ASSERT_TRUE(WaitState(outgoing, csActive));
    ASSERT_FALSE(NextPlayed(alicePlayed, 0.3).empty());

    carol.Engine->HoldCall(incoming);
    ASSERT_TRUE(lab::WaitUntil([&] { return carol.Handler->Count("inviteok") == 1; }));
    // Packets already on their way may still arrive; after that, carol sends nothing: a
    // stretch of 400 ms with at most two packets must come within a few seconds.
    uint32_t before = 0;
    EXPECT_TRUE(lab::WaitUntil([&] {
        before = outgoing->GetRtpStatistics().PacketsReceived;
        std::this_thread::sleep_for(400ms);
        return outgoing->GetRtpStatistics().PacketsReceived <= before + 2;
    })) << "held: carol sends nothing";
    carol.Engine->UnHoldCall(incoming);
    ASSERT_TRUE(lab::WaitUntil([&] { return carol.Handler->Count("inviteok") == 2; }));
    EXPECT_TRUE(lab::WaitUntil([&] { return outgoing->GetRtpStatistics().PacketsReceived > before + 10; }))
        << "resumed";

    incoming->SetEnableAudioIn(false);
    NextPlayed(alicePlayed, 0.2);  // what was on its way
    const auto muted = NextPlayed(alicePlayed, 0.4);
    ASSERT_FALSE(muted.empty());
    EXPECT_LT(test::Rms(muted, 0, muted.size()), 20.0) << "the comfort frame is all but silent";
    EXPECT_GT(test::Rms(muted, 0, muted.size()), 1.0) << "but not digital silence";

    incoming->PlayWavFile(OpenWavClip(clip));
    NextPlayed(alicePlayed, 0.2);
    const auto clipHeard = NextPlayed(alicePlayed, 0.5);
    ASSERT_FALSE(clipHeard.empty());
    EXPECT_NEAR(test::ToneFrequency(clipHeard, 0, clipHeard.size(), 8000), 440.0, 10.0);

    carol.Engine->EndCall(incoming);
    EXPECT_TRUE(WaitState(outgoing, csInactive));
}

}  // namespace
}  // namespace quorel

namespace quorel {
namespace {

// What baresip decoded of the call just ended: after its start, our tone at Hz at the level
// sent.
void ExpectToneHeard(lab::TBaresip& Phone, double Hz)
{
    std::string decoded;
    ASSERT_TRUE(lab::WaitUntil([&] { return !(decoded = Phone.ReceivedAudio()).empty(); })) << Phone.Log();
    std::vector<int16_t> samples;
    ASSERT_TRUE(lab::WaitUntil([&] { return (samples = test::PlayedSamples(decoded)).size() > 8000; }))
        << decoded << " holds " << samples.size() << " samples";
    const size_t from = samples.size() / 4;
    EXPECT_NEAR(test::ToneFrequency(samples, from, samples.size(), 8000), Hz, 10.0);
    EXPECT_NEAR(test::Rms(samples, from, samples.size()), 8192 / std::sqrt(2.0), 8192 / std::sqrt(2.0) * 0.05);
}

// baresip through the proxy: its tone reaches us, RFC 2833 digits go both ways, and its
// RTCP reports (about our stream, answering ours) are read into the call's figures.
TEST_F(CallsTest, BaresipAudioDigitsAndReportsBothWays)
{
    lab::TScratchDir dir;
    lab::TBaresip bob(Proxy, "bob", "bob-secret");
    TOurPhone alice(Proxy, "alice", "alice-secret");
    const std::string played = dir.Path() + "/alice.wav";
    alice.UseAudioFiles(ToneFile(dir, "tone.wav", 1000, 8192, 5), played);
    const ISipCallPtr call = alice.Engine->AddCall(alice.Account, "bob", 0, 0);
    ASSERT_TRUE(WaitState(call, csActive)) << bob.Log();
    ASSERT_FALSE(bob.WaitEvent("CALL_ESTABLISHED").empty()) << bob.Log();

    const auto heard = NextPlayed(played, 1.0);
    ASSERT_FALSE(heard.empty());
    EXPECT_NEAR(test::ToneFrequency(heard, 0, heard.size(), 8000), 440.0, 10.0) << "baresip's tone";

    alice.Engine->SendRfc2833Dtmf(call, "5");
    const std::string dtmf = bob.WaitEvent("CALL_DTMF_START");
    EXPECT_NE(dtmf.find("\"param\":\"5\""), std::string::npos) << dtmf << bob.Log();
    bob.Command("sndcode", "7");
    EXPECT_TRUE(lab::WaitUntil([&] { return alice.Handler->Count("dtmf 7") == 1; })) << bob.Log();

    // baresip reports about every five seconds (much slower on a loaded machine, where its first
    // report may come before ours); a report with a round trip is about our
    // stream and answers our own report, so our RTP and RTCP reached it.
    EXPECT_TRUE(lab::WaitUntil([&] { return call->GetRtpStatistics().RoundTripMs >= 0; }, 60s));
    const TRtpStatistics figures = call->GetRtpStatistics();
    EXPECT_GT(figures.ReportsReceived, 0u);
    EXPECT_LT(figures.RoundTripMs, 1000.0);
    EXPECT_EQ(figures.PeerPacketsLost, 0);
    EXPECT_GT(figures.PacketsReceived, 100u);
    EXPECT_EQ(figures.PacketsLost, 0);
    EXPECT_EQ(alice.Handler->Count("dtmf 7"), 1) << "one digit per event";

    alice.Engine->EndCall(call);
    EXPECT_FALSE(bob.WaitEvent("CALL_CLOSED").empty());
    int digits = 0;
    for (const auto& event : bob.Events())
        digits += event.find("CALL_DTMF_START") != std::string::npos;
    EXPECT_EQ(digits, 1) << "baresip saw one digit";
    ExpectToneHeard(bob, 1000.0);
}

// A callee behind the proxy answers with 183 and its offer answered, then plays a tone as
// early media and never answers: we play the tone while the call still rings, and the
// CANCEL ends it.
TEST_F(CallsTest, EarlyMediaFromA183IsPlayedWhileTheCallRings)
{
    lab::TScratchDir dir;
    const std::string tone = dir.Path() + "/tone.ul";
    lab::RunCapture("sox -n -r 8000 -c 1 -t ul " + tone + " synth 30 sine 440 vol 0.5 2>&1");
    std::string scenario =
        lab::ReadFile(std::string(QUOREL_SOURCE_DIR) + "/tests/interop/calls/uas_early_media.xml.in");
    lab::ReplaceAll(scenario, "@TONE@", tone);
    std::ofstream(dir.Path() + "/uas.xml") << scenario;
    const int port = test::FreeUdpPort();
    lab::TProcess sipp({"sipp", "-sf", dir.Path() + "/uas.xml", "-i", "127.0.0.1", "-p", std::to_string(port), "-m",
                        "1", "-timeout", "60s", "-timeout_error", "-nostdin", "-trace_msg", "-message_file",
                        dir.Path() + "/msg.log", "-trace_err", "-error_file", dir.Path() + "/errors.log"},
                       dir.Path() + "/sipp.log");
    Proxy.AddLocation("bob", "sip:bob@127.0.0.1:" + std::to_string(port));
    const auto sippLog = [&] {
        return lab::ReadFile(dir.Path() + "/msg.log") + lab::ReadFile(dir.Path() + "/errors.log") + sipp.Log();
    };

    TOurPhone alice(Proxy, "alice", "alice-secret");
    const std::string played = dir.Path() + "/alice.wav";
    alice.UseAudioFiles(ToneFile(dir, "mic.wav", 1000, 8192, 5), played);
    const ISipCallPtr call = alice.Engine->AddCall(alice.Account, "bob", 0, 0);
    ASSERT_TRUE(WaitState(call, csRinging)) << sippLog();
    ASSERT_TRUE(lab::WaitUntil([&] { return alice.Handler->Count("startmedia") == 1; })) << sippLog();

    NextPlayed(played, 0.2);  // the first packets
    const auto early = NextPlayed(played, 1.0);
    ASSERT_FALSE(early.empty()) << sippLog();
    EXPECT_NEAR(test::ToneFrequency(early, 0, early.size(), 8000), 440.0, 10.0) << "the announcement";
    EXPECT_NEAR(test::Rms(early, 0, early.size()), 0.5 * 32767 / std::sqrt(2.0), 0.5 * 32767 / std::sqrt(2.0) * 0.03);
    EXPECT_EQ(call->GetState(), csRinging) << "heard before any answer";
    EXPECT_EQ(alice.Handler->Count("inviteok"), 0);
    EXPECT_GT(call->GetRtpStatistics().PacketsReceived, 40u);

    alice.Engine->EndCall(call);
    EXPECT_TRUE(WaitState(call, csInactive));
    EXPECT_EQ(sipp.Wait(20s), 0) << sippLog();
    EXPECT_TRUE(lab::WaitUntil([&] { return alice.Handler->Count("stopmedia") == 1; }));
}

// How many answers to INVITEs the engine received: a lost ACK makes the far end repeat
// its answer.
int InviteAnswers(test::TRecordingHandler& Handler)
{
    int n = 0;
    for (const std::string& text : Handler.Logs())
        n += text.starts_with("SIP/2.0 200 ") && text.find(" INVITE\r\n") != std::string::npos;
    return n;
}

// A call we hold and resume: each of baresip's answers is acknowledged once (without the
// ACK baresip would repeat its answer and give up the call after 32 s), and once resumed
// both sides hear each other again.
TEST_F(CallsTest, EngineHoldsBaresipResumesAndHangsUp)
{
    lab::TScratchDir dir;
    lab::TBaresip bob(Proxy, "bob", "bob-secret");
    TOurPhone alice(Proxy, "alice", "alice-secret");
    const std::string played = dir.Path() + "/alice.wav";
    alice.UseAudioFiles(ToneFile(dir, "tone.wav", 1000, 8192, 5), played);
    const ISipCallPtr call = alice.Engine->AddCall(alice.Account, "bob", 0, 0);
    ASSERT_TRUE(WaitState(call, csActive)) << "state " << int(call->GetState()) << "\n" << bob.Log();
    EXPECT_EQ(call->GetRes(), "407") << "the proxy's challenge was answered";
    EXPECT_FALSE(bob.WaitEvent("CALL_ESTABLISHED").empty());
    // The state changes before the handler hears of it.
    EXPECT_TRUE(lab::WaitUntil([&] { return alice.Handler->Count("inviteok") == 1; }));

    alice.Engine->HoldCall(call);
    ASSERT_TRUE(lab::WaitUntil([&] { return alice.Handler->Count("inviteok") == 2; })) << bob.Log();
    EXPECT_EQ(call->GetState(), csHold);

    // baresip writes what it decodes as it goes: it grows by a second of audio once resumed.
    const std::string decoded = bob.ReceivedAudio();
    ASSERT_FALSE(decoded.empty()) << bob.Log();
    const auto heldSize = std::filesystem::file_size(decoded);
    alice.Engine->UnHoldCall(call);
    ASSERT_TRUE(lab::WaitUntil([&] { return alice.Handler->Count("inviteok") == 3; })) << bob.Log();
    EXPECT_EQ(call->GetState(), csActive);
    NextPlayed(played, 0.3);  // what was on its way
    const auto heard = NextPlayed(played, 1.0);
    ASSERT_FALSE(heard.empty());
    EXPECT_NEAR(test::ToneFrequency(heard, 0, heard.size(), 8000), 440.0, 10.0) << "baresip heard again";
    const uint32_t received = call->GetRtpStatistics().PacketsReceived;
    EXPECT_TRUE(lab::WaitUntil([&] { return call->GetRtpStatistics().PacketsReceived > received + 25; }));
    EXPECT_TRUE(lab::WaitUntil([&] { return std::filesystem::file_size(decoded) >= heldSize + 16000; }))
        << "baresip hears us again";

    alice.Engine->EndCall(call);
    EXPECT_TRUE(WaitState(call, csInactive));
    EXPECT_FALSE(bob.WaitEvent("CALL_CLOSED").empty());
    EXPECT_TRUE(lab::WaitUntil([&] { return alice.Handler->Count("bye") == 1; }));
    EXPECT_EQ(InviteAnswers(*alice.Handler), 3) << "every answer acknowledged once\n" << alice.Handler->Received();
    // What it heard after the resume is our tone.
    const auto samples = test::PlayedSamples(decoded);
    ASSERT_GT(samples.size(), 8000u);
    EXPECT_NEAR(test::ToneFrequency(samples, samples.size() - 8000, samples.size(), 8000), 1000.0, 10.0);
}

}  // namespace
}  // namespace quorel
