// Conference mixer: what each member call sends and plays once the queues carry frames,
// the enables, the arithmetic at the edges, and calls of several threads at once.
#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

#include "media/conference.h"
#include "sip/call.h"
#include "support/handler.h"
#include "support/sippeer.h"

namespace quorel {
namespace {

using TFrame = std::array<int16_t, kCodecFrameSamples>;

TFrame Filled(int16_t Value)
{
    TFrame frame;
    frame.fill(Value);
    return frame;
}

std::shared_ptr<TCall> NewCall(const std::string& CallID)
{
    return std::make_shared<TCall>(test::MakeTestAccount(), CallID, nullptr);
}

int16_t Outgoing(TSipConference& Conference, const IMediaCallPtr& Call, int16_t Value)
{
    TFrame frame = Filled(Value);
    Conference.MixOutgoing(Call, frame.data());
    return frame[0];
}

int16_t Incoming(TSipConference& Conference, const IMediaCallPtr& Call, int16_t Value)
{
    TFrame frame = Filled(Value);
    Conference.MixIncoming(Call, frame.data());
    return frame[0];
}

TEST(Conference, SingleCallIsLeftAsItIs)
{
    TSipConference conference;
    const auto a = NewCall("a");
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(Outgoing(conference, a, 1000), 1000);
        EXPECT_EQ(Incoming(conference, a, -700), -700);
    }
}

TEST(Conference, TwoCallsHearEachOther)
{
    TSipConference conference;
    const auto a = NewCall("a"), b = NewCall("b");
    // Each call passes once so that every stream is known; then B leaves one frame of
    // each direction for A.
    Outgoing(conference, a, 0);
    Incoming(conference, a, 0);
    Outgoing(conference, b, 0);
    Incoming(conference, b, 0);
    Outgoing(conference, a, 0);  // drain what B left before
    Incoming(conference, a, 0);
    EXPECT_EQ(Outgoing(conference, b, 30), (0 + 0 + 30) / 3);  // A left two frames of 0 for B
    Incoming(conference, b, 60);                               // B's remote voice
    // A sends (A + B's sent frame before mixing + B's remote voice) / 3.
    EXPECT_EQ(Outgoing(conference, a, 90), (90 + 30 + 60) / 3);
    // A plays (A's remote + B's sent + B's remote) / 3; B's frames were taken for A's
    // outgoing queue only, its queues toward A's incoming stream still hold them.
    EXPECT_EQ(Incoming(conference, a, 300), (300 + 30 + 60) / 3);
}

TEST(Conference, EnablesDecideWhatIsStoredAndMixed)
{
    {
        TSipConference conference;
        const auto a = NewCall("a"), b = NewCall("b");
        a->SetEnableAudioIn(false);
        Outgoing(conference, b, 0);
        Incoming(conference, b, 0);
        EXPECT_EQ(Outgoing(conference, a, 5000), 5000) << "nothing left for A: unchanged";
        Outgoing(conference, b, 400);
        EXPECT_EQ(Outgoing(conference, a, 5000), 400) << "one frame left: sent as it is";
        Outgoing(conference, b, 400);
        Incoming(conference, b, 100);
        EXPECT_EQ(Outgoing(conference, a, 5000), 250) << "A's own frame is not mixed in";
        EXPECT_EQ(Incoming(conference, b, 7), 7) << "A stored nothing for B";
    }
    {
        TSipConference conference;
        const auto a = NewCall("a"), b = NewCall("b");
        a->SetEnableAudioOut(false);
        Incoming(conference, a, 0);
        Outgoing(conference, b, 400);
        EXPECT_EQ(Incoming(conference, a, 1000), 1000) << "A's played frame is not mixed";
        EXPECT_EQ(Incoming(conference, b, 0), 500) << "A's remote voice is still stored for B";
    }
}

TEST(Conference, ArithmeticAtTheEdges)
{
    TSipConference conference;
    const auto a = NewCall("a"), b = NewCall("b"), c = NewCall("c");
    for (const auto& call : {a, b, c}) {
        Outgoing(conference, call, 0);
        Incoming(conference, call, 0);
    }
    Outgoing(conference, a, 0);  // drain
    Outgoing(conference, b, -32768);
    Outgoing(conference, c, -32768);
    EXPECT_EQ(Outgoing(conference, a, -32768), -32768);  // three streams, sum / 3
    Outgoing(conference, b, -7);
    EXPECT_EQ(Outgoing(conference, a, 0), -3);  // -7 / 2 truncates toward zero
}

TEST(Conference, QueueKeepsTheLastThreeFrames)
{
    TSipConference conference;
    const auto a = NewCall("a"), b = NewCall("b");
    a->SetEnableAudioIn(false);
    Outgoing(conference, a, 0);
    Outgoing(conference, b, 0);
    for (int16_t v = 1; v <= 5; ++v)
        Outgoing(conference, b, int16_t(v * 10));
    std::vector<int16_t> got;
    for (int i = 0; i < 4; ++i)
        got.push_back(Outgoing(conference, a, 999));
    EXPECT_EQ(got, (std::vector<int16_t>{30, 40, 50, 999}));
}

TEST(Conference, ThreeCallsFromTheirOwnThreads)
{
    TSipConference conference;
    std::vector<std::shared_ptr<TCall>> calls = {NewCall("a"), NewCall("b"), NewCall("c")};
    std::vector<std::thread> threads;
    for (const auto& call : calls) {
        threads.emplace_back([&conference, call] {
            for (int i = 0; i < 3000; ++i) {
                const int16_t out = Outgoing(conference, call, 300);
                EXPECT_TRUE(out >= 300 && out <= 600) << out;
            }
        });
        threads.emplace_back([&conference, call] {
            for (int i = 0; i < 3000; ++i) {
                const int16_t in = Incoming(conference, call, 600);
                EXPECT_TRUE(in >= 300 && in <= 600) << in;
            }
        });
    }
    for (auto& t : threads)
        t.join();
}

}  // namespace
}  // namespace quorel
