// The lines both phones keep: which line a call is on, which line takes a new call, and who
// is heard: the selected line's call and the members of a conference, nobody else. Real
// calls (not started, so no socket is involved) and a real conference; a call attached to
// a conference holds a reference to it, which is how the tests see the attachment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/lines/phonelines.h"
#include "base/error.h"
#include "media/conference.h"
#include "sip/call.h"
#include "support/sippeer.h"

namespace quorel {
namespace {

class PhoneLinesTest : public ::testing::Test {
protected:
    // A call in State on Line.
    ISipCallPtr Place(int32_t Line, TCallState State, TCallType Type = ctOutgoing)
    {
        auto call = std::make_shared<TCall>(test::MakeTestAccount(), "", nullptr);
        call->SetCallType(Type);
        call->SetState(State);
        Lines.Put(Line, call);
        return call;
    }

    // Who is heard, line by line: "h" heard both ways, "m" muted both ways, "." free; any
    // other mix of the two directions shows as "?".
    std::string Heard() const
    {
        std::string text;
        for (int32_t line = 1; line <= kLineCount; ++line) {
            const ISipCallPtr call = Lines.GetCall(line);
            if (!call)
                text += '.';
            else if (call->GetEnableAudioOut() && call->GetEnableAudioIn())
                text += 'h';
            else if (!call->GetEnableAudioOut() && !call->GetEnableAudioIn())
                text += 'm';
            else
                text += '?';
        }
        return text;
    }

    // How many calls are attached to Conference: its references but the test's own and,
    // while it runs, the lines'.
    long CallsHolding(const std::shared_ptr<TSipConference>& Conference) const
    {
        return Conference.use_count() - 1 - (Lines.GetConference() == Conference ? 1 : 0);
    }

    TPhoneLines Lines;
};

TEST_F(PhoneLinesTest, LinesAreNumberedAsTheUserSeesThem)
{
    EXPECT_EQ(Lines.GetSelected(), 1);
    EXPECT_EQ(Lines.FreeLine(), 1);
    const ISipCallPtr second = Place(2, csConnecting);
    EXPECT_EQ(Lines.LineOf(second), 2);
    EXPECT_EQ(Lines.GetCall(2), second);
    EXPECT_EQ(Lines.SelectedCall(), nullptr);
    Lines.Select(2);
    EXPECT_EQ(Lines.SelectedCall(), second);
    EXPECT_EQ(Lines.CallCount(), 1);

    // Out of range: no call, no line, and no selection.
    EXPECT_EQ(Lines.GetCall(0), nullptr);
    EXPECT_EQ(Lines.GetCall(kLineCount + 1), nullptr);
    EXPECT_EQ(Lines.LineOf(nullptr), 0);
    EXPECT_THROW(Lines.Select(0), Error);
    EXPECT_THROW(Lines.Select(kLineCount + 1), Error);
    EXPECT_THROW(Lines.Put(kLineCount + 1, second), Error);
    EXPECT_EQ(Lines.GetSelected(), 2);

    EXPECT_EQ(Lines.Free(second), 2);
    EXPECT_EQ(Lines.Free(second), 0) << "freed once";
    EXPECT_EQ(Lines.CallCount(), 0);
}

// A call that has ended keeps its line until its end is handled; only an owner that handles
// it later than the engine reports it lets a new call take the line at once.
TEST_F(PhoneLinesTest, ANewCallTakesTheLowestFreeLine)
{
    for (int32_t line = 1; line <= kLineCount; ++line)
        Place(line, csActive);
    EXPECT_EQ(Lines.FreeLine(), 0);
    EXPECT_EQ(Lines.FreeLine(TPhoneLines::TFree::EmptyOrEnded), 0);

    Lines.GetCall(4)->SetState(csInactive);
    EXPECT_EQ(Lines.FreeLine(), 0);
    EXPECT_EQ(Lines.FreeLine(TPhoneLines::TFree::EmptyOrEnded), 4);

    Lines.Free(Lines.GetCall(5));
    EXPECT_EQ(Lines.FreeLine(), 5);
    EXPECT_EQ(Lines.FreeLine(TPhoneLines::TFree::EmptyOrEnded), 4);
}

TEST_F(PhoneLinesTest, CountsActiveCallsAndTellsRingingOnes)
{
    Place(1, csActive);
    Place(2, csHold);
    Place(3, csRinging, ctIncoming);
    Place(4, csRinging, ctOutgoing);  // rings at the far end, not here
    Place(5, csActive);
    EXPECT_EQ(Lines.ActiveCount(), 2);
    EXPECT_TRUE(Lines.IsActive(1));
    EXPECT_FALSE(Lines.IsActive(2));
    EXPECT_FALSE(Lines.IsActive(6));
    EXPECT_TRUE(Lines.IsRinging(3));
    EXPECT_FALSE(Lines.IsRinging(4));
    EXPECT_FALSE(Lines.IsRinging(1));
    EXPECT_FALSE(Lines.IsRinging(6));
}

TEST_F(PhoneLinesTest, OnlyTheSelectedLineIsHeard)
{
    Place(1, csActive);
    Place(2, csRinging, ctIncoming);
    Place(4, csHold);
    Lines.RouteAudio();
    EXPECT_EQ(Heard(), "hm.m..");
    Lines.Select(2);
    Lines.RouteAudio();
    EXPECT_EQ(Heard(), "mh.m..");
    Lines.Select(3);  // a free line: every call is muted
    Lines.RouteAudio();
    EXPECT_EQ(Heard(), "mm.m..");
}

// The members of a conference hear each other whichever line is selected; a call that
// became active after the start is not added, and stopping detaches every member.
TEST_F(PhoneLinesTest, AConferenceIsHeardWhicheverLineIsSelected)
{
    const ISipCallPtr first = Place(1, csActive);
    const ISipCallPtr held = Place(2, csHold);
    const ISipCallPtr third = Place(3, csActive);
    const auto conference = std::make_shared<TSipConference>();
    Lines.StartConference(conference);
    EXPECT_EQ(Lines.JoinActive(), 2);
    EXPECT_EQ(Lines.GetConference(), conference);
    EXPECT_TRUE(Lines.IsMember(first));
    EXPECT_FALSE(Lines.IsMember(held));
    EXPECT_TRUE(Lines.IsMember(third));
    EXPECT_EQ(CallsHolding(conference), 2);
    Lines.Select(2);
    Lines.RouteAudio();
    EXPECT_EQ(Heard(), "hhh...");

    const ISipCallPtr later = Place(5, csActive);
    Lines.RouteAudio();
    EXPECT_EQ(Heard(), "hhh.m.");
    EXPECT_FALSE(Lines.IsMember(later));

    held->SetState(csActive);
    third->SetState(csHold);  // a member put on hold stays one
    Lines.StopConference();
    EXPECT_EQ(Lines.GetConference(), nullptr);
    EXPECT_EQ(CallsHolding(conference), 0);
    for (const ISipCallPtr& call : {first, held, third, later})
        EXPECT_FALSE(Lines.IsMember(call));
    Lines.RouteAudio();
    EXPECT_EQ(Heard(), "mhm.m.");
}

// A member whose call ended leaves the conference, also when a new call took its line
// before its end was handled: the new call is not a member, and stopping leaves it alone.
TEST_F(PhoneLinesTest, AnEndedMemberLeavesTheConference)
{
    const ISipCallPtr first = Place(1, csActive);
    const ISipCallPtr second = Place(2, csActive);
    const auto conference = std::make_shared<TSipConference>();
    Lines.StartConference(conference);
    Lines.JoinActive();
    ASSERT_TRUE(Lines.IsMember(second));
    ASSERT_EQ(CallsHolding(conference), 2);

    second->SetState(csInactive);
    ASSERT_EQ(Lines.FreeLine(TPhoneLines::TFree::EmptyOrEnded), 2);
    const ISipCallPtr caller = Place(2, csRinging, ctIncoming);
    caller->SetConference(conference);  // as if attached by someone else
    EXPECT_EQ(Lines.Free(second), 0) << "its line belongs to the caller now";
    EXPECT_FALSE(Lines.IsMember(second));
    EXPECT_FALSE(Lines.IsMember(caller));
    Lines.RouteAudio();
    EXPECT_EQ(Heard(), "hm....");

    // The ended call's media has stopped; it is the caller, not a member, that is left.
    second->SetConference(nullptr);
    Lines.StopConference();
    EXPECT_EQ(CallsHolding(conference), 1) << "the caller was never a member, and is not detached";
}

// Starting again replaces the conference: the old one's members are detached first, and
// joining twice keeps one membership.
TEST_F(PhoneLinesTest, ANewConferenceReplacesTheRunningOne)
{
    const ISipCallPtr first = Place(1, csActive);
    const auto old = std::make_shared<TSipConference>();
    Lines.StartConference(old);
    Lines.Join(1);
    Lines.Join(1);
    Lines.Join(3);  // a free line: nothing joins
    EXPECT_EQ(CallsHolding(old), 1);

    const auto fresh = std::make_shared<TSipConference>();
    Lines.StartConference(fresh);
    EXPECT_EQ(CallsHolding(old), 0);
    EXPECT_FALSE(Lines.IsMember(first));
    Lines.Join(1);
    Lines.Free(first);
    EXPECT_FALSE(Lines.IsMember(first)) << "one membership, gone with the call";

    TPhoneLines idle;
    const ISipCallPtr alone = std::make_shared<TCall>(test::MakeTestAccount(), "", nullptr);
    idle.Put(1, alone);
    idle.Join(1);  // no conference runs
    EXPECT_FALSE(idle.IsMember(alone));
}

}  // namespace
}  // namespace quorel
