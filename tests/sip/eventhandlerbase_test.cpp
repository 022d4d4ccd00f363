// An application's own event handler built on the engine's base, overriding only what it
// cares about: its calls carry audio both ways without any media code of its own.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <thread>

#include "media/audio_file.h"
#include "media/codecpcm.h"
#include "sip/eventhandlerbase.h"
#include "sip/sip.h"
#include "support/audio.h"
#include "support/sippeer.h"
#include "support/wait.h"

namespace quorel {
namespace {

using namespace std::chrono_literals;
using test::FirstLine;
using test::TSipPeer;

// What an embedder writes: the calls offered, nothing about media.
class TEmbedderHandler : public TSipEventHandlerBase {
public:
    using TSipEventHandlerBase::TSipEventHandlerBase;
    void NotifyInvite(const ISipCallPtr& Call) override
    {
        std::lock_guard lock(FLock);
        FOffered = Call;  // weakly: the call holds its handler
    }
    ISipCallPtr Offered()
    {
        std::lock_guard lock(FLock);
        return FOffered.lock();
    }

private:
    std::mutex FLock;
    std::weak_ptr<ISipCall> FOffered;
};

TEST(EventHandlerBase, DerivedHandlersCallsSendAndPlayAudio)
{
    const std::string mic = test::ScratchPath("mic.wav");
    const std::string played = test::ScratchPath("played.wav");
    test::WriteBytes(mic, test::CallWav(test::Tone(1000, 8192, 8000 * 5)));
    const auto handler = std::make_shared<TEmbedderHandler>(std::make_shared<TFileAudioBackend>(mic, played, true));
    std::atomic<TDateTime> clock{NowDateTime()};
    TSipPeer proxy;
    TSipPeer media;  // the caller's RTP
    const auto engine = test::StartEngine(handler, clock);
    const ISipAccountPtr account =
        engine->AddAccount("", "127.0.0.1:" + std::to_string(proxy.Port()), "100", "secret", "");
    account->SetState(rsConnected);

    proxy.SendTo(engine->GetLocalPort(), test::IncomingInvite(engine->GetLocalPort(), proxy.Port(), "base@bob", "0",
                                                              "127.0.0.1", media.Port()));
    proxy.Expect("SIP/2.0 100");
    proxy.Expect("SIP/2.0 180");
    const ISipCallPtr call = handler->Offered();
    ASSERT_TRUE(call);
    engine->AnswerCall(call);
    proxy.Expect("SIP/2.0 200");

    // The microphone the base opened drives the send path.
    std::vector<int16_t> sent;
    while (sent.size() < 25u * 160u) {
        const auto packet = media.Receive(2000);
        ASSERT_TRUE(packet) << "the call sends no RTP";
        ASSERT_EQ(packet->size(), 12u + 160u);
        for (size_t i = 12; i < packet->size(); ++i)
            sent.push_back(MuLawToLinear(uint8_t((*packet)[i])));
    }
    EXPECT_NEAR(test::ToneFrequency(sent, 800, sent.size(), 8000), 1000.0, 10.0);

    // And the speaker it opened plays what comes in.
    const std::vector<int16_t> tone = test::Tone(500, 8192, 25 * 160);
    for (uint16_t i = 0; i < 25; ++i) {
        std::string payload;
        for (size_t j = 0; j < 160; ++j)
            payload += char(LinearToMuLaw(tone[size_t(i) * 160 + j]));
        media.SendTo(call->GetLocalRtpPort(), test::Rtp(0, i, i * 160u, 0xB0B, payload));
        std::this_thread::sleep_for(20ms);
    }
    std::vector<int16_t> heard;
    for (int i = 0; i < 200 && heard.size() < 15u * 160u; ++i) {
        std::this_thread::sleep_for(10ms);
        heard = test::PlayedSamples(played);
    }
    ASSERT_GE(heard.size(), 15u * 160u);
    EXPECT_NEAR(test::ToneFrequency(heard, 320, 15 * 160, 8000), 500.0, 10.0);

    // Hanging up gives the devices back.
    engine->EndCall(call);
    proxy.SendTo(engine->GetLocalPort(), test::Reply(proxy.Expect("BYE"), "200 OK"));
    EXPECT_TRUE(test::WaitUntil([&] { return !call->GetMicrophone() && !call->GetSpeaker(); }));
}

}  // namespace
}  // namespace quorel
