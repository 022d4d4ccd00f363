// Jitter buffer: sequences of arrivals and takes written as scripts, e.g.
// "P5 G5 P7 G-": put frame 5, take it, put frame 7, nothing may be taken.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "media/jitterbuffer.h"

namespace quorel {
namespace {

// Each frame starts with its sequence number; its length and other bytes follow from it.
std::vector<uint8_t> FrameFor(int32_t SeqNo)
{
    std::vector<uint8_t> frame(2 + SeqNo % 300);
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<uint8_t>(SeqNo * 7 + i);
    frame[0] = static_cast<uint8_t>(SeqNo);
    frame[1] = static_cast<uint8_t>(SeqNo >> 8);
    return frame;
}

// Runs Script and returns what happened in the same notation, so a failure shows the
// whole sequence as the buffer saw it.
std::string RunScript(TJitterBuffer& Buffer, const std::string& Script)
{
    std::istringstream in(Script);
    std::string step, trace;
    while (in >> step) {
        if (!trace.empty())
            trace += ' ';
        if (step[0] == 'P') {
            const int32_t seq = std::stoi(step.substr(1));
            const auto frame = FrameFor(seq);
            Buffer.PutBuffer(frame.data(), static_cast<int32_t>(frame.size()), seq);
            trace += step;
            continue;
        }
        std::vector<uint8_t> out(TJitterBuffer::kSlotBytes);
        int32_t size = 0;
        if (!Buffer.GetBuffer(out.data(), size)) {
            trace += "G-";
            continue;
        }
        // Identify the frame by its content; "G?" when it matches no frame.
        const int32_t seq = out[0] | out[1] << 8;
        out.resize(size);
        if (size >= 2 && out == FrameFor(seq)) {
            trace += 'G';  // appended apart: "G" + to_string draws a false -Wrestrict from g++ 12 at -O3
            trace += std::to_string(seq);
        } else {
            trace += "G?";
        }
    }
    return trace;
}

struct TScript {
    const char* Name;
    const char* Steps;
};

void PrintTo(const TScript& Script, std::ostream* Out)
{
    *Out << Script.Steps;
}

class JitterBufferScript : public testing::TestWithParam<TScript> {};

TEST_P(JitterBufferScript, HandsOutFramesAsScripted)
{
    TJitterBuffer buffer;
    EXPECT_EQ(RunScript(buffer, GetParam().Steps), GetParam().Steps);
}

INSTANTIATE_TEST_SUITE_P(Sequences, JitterBufferScript,
                         testing::Values(TScript{"InOrder", "P1 G1 P2 G2 P3 G3 G-"},
                                         TScript{"FirstFrameStartsAnywhere", "P1000 G1000 P1001 G1001"},
                                         // Sequence number 0 looks like "nothing handed out yet" and is taken as late.
                                         TScript{"ZeroWhileEmptyIsDropped", "P0 G- P1 G1"},
                                         TScript{"GapFilledLate", "P5 G5 P7 G- P8 G- P6 G6 G7 G8 G-"},
                                         TScript{"GapGivenUpAfterThreeNewer",
                                                 "P5 G5 P7 G- P8 G- P9 G- P10 G7 G8 G9 G10 G- P6 G-"},
                                         TScript{"ReorderedPair", "P1 G1 P3 G- P2 G2 G3 P4 G4"},
                                         TScript{"LateFrameDropped", "P100 G100 P95 G- P101 G101"},
                                         TScript{"JumpBackRestarts", "P100 G100 P80 G80 P81 G81 P79 G-"},
                                         TScript{"JumpBackOfTenIsLate", "P100 G100 P90 G- P89 G89"},
                                         TScript{"WrapAround", "P65534 G65534 P65535 G65535 P0 G0 P1 G1 P2 G2"},
                                         TScript{"DuplicateOfBuffered", "P1 G1 P3 P3 G- P2 G2 G3 G-"},
                                         TScript{"DuplicateOfHandedOut", "P1 G1 P2 G2 P2 G- P1 G- P3 G3"},
                                         // With no room to play, the oldest waiting frames are given up on arrival of
                                         // frames more than three newer.
                                         TScript{"NoRoomToPlay", "P1 P2 P3 P4 P5 G2 G3 G4 G5 G-"},
                                         TScript{"FullBufferReleasesAcrossGap", "P1 G1 P3 P4 P5 G- P6 G3 G4 G5 G6 G-"}),
                         [](const auto& c) { return std::string(c.param.Name); });

TEST(JitterBuffer, EmptyBufferGivesNothing)
{
    TJitterBuffer buffer;
    std::vector<uint8_t> out(TJitterBuffer::kSlotBytes);
    int32_t size = 77;
    EXPECT_FALSE(buffer.GetBuffer(out.data(), size));
    EXPECT_EQ(size, 77);
}

TEST(JitterBuffer, FrameSizeLimit)
{
    TJitterBuffer buffer;
    std::vector<uint8_t> big(TJitterBuffer::kSlotBytes + 1, 0xAB);
    std::vector<uint8_t> out(TJitterBuffer::kSlotBytes);
    int32_t size = 0;

    buffer.PutBuffer(big.data(), TJitterBuffer::kSlotBytes + 1, 1);
    buffer.PutBuffer(big.data(), -1, 1);
    EXPECT_FALSE(buffer.GetBuffer(out.data(), size)) << "an oversized frame was stored";

    buffer.PutBuffer(big.data(), TJitterBuffer::kSlotBytes, 1);
    ASSERT_TRUE(buffer.GetBuffer(out.data(), size));
    EXPECT_EQ(size, TJitterBuffer::kSlotBytes);
    EXPECT_EQ(out, std::vector<uint8_t>(TJitterBuffer::kSlotBytes, 0xAB));
}

}  // namespace
}  // namespace quorel
