// TPhoneLines: the lines of a phone and the calls on them, shared by the window and the
// command-line phone. Lines are numbered 1 to kLineCount, as the user sees them; 0 stands
// for no line. The model knows which line is selected, which calls a conference mixes, and
// so which calls are heard: the selected line's call and the conference's members hear the
// microphone and are played; every other call stays connected but muted both ways.
//
// It is a plain class without Qt and without locks: its owner uses it on the application's
// thread, where the client raises every event.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "app/lines/phonedefaults.h"
#include "sip/sipints.h"

namespace quorel {

class TPhoneLines {
public:
    // The line that line commands and the microphone go to; line 1 at first.
    int32_t GetSelected() const { return FSelected; }
    // Line must be 1 to kLineCount; anything else throws.
    void Select(int32_t Line);

    // The call on Line, or none (also for a line number out of range).
    ISipCallPtr GetCall(int32_t Line) const;
    ISipCallPtr SelectedCall() const { return GetCall(FSelected); }
    // The line holding Call, 0 when none does.
    int32_t LineOf(const ISipCallPtr& Call) const;

    // Which lines a new call may take: only those without a call, or also those whose call
    // has ended when the owner handles the end of a call later than the engine reports it.
    enum class TFree { Empty, EmptyOrEnded };
    // The lowest free line, 0 when every line is taken.
    int32_t FreeLine(TFree Rule = TFree::Empty) const;

    // Puts Call on Line, in place of whatever call was there.
    void Put(int32_t Line, const ISipCallPtr& Call);
    // Frees the line of Call, which also leaves the conference; the line it was on, or 0.
    int32_t Free(const ISipCallPtr& Call);

    // How many lines hold a call.
    int32_t CallCount() const;

    // The call on Line is connected and not held.
    bool IsActive(int32_t Line) const;
    // The call on Line is an incoming one that rings here.
    bool IsRinging(int32_t Line) const;
    // How many lines hold such a call.
    int32_t ActiveCount() const;

    // The conference that mixes the members' audio, or none.
    const ISipConferencePtr& GetConference() const { return FConference; }
    // Starts mixing in Conference, with no member yet; a running conference is stopped first.
    void StartConference(const ISipConferencePtr& Conference);
    // Attaches the call on Line to the running conference and makes it a member.
    void Join(int32_t Line);
    // Joins every active call; how many joined.
    int32_t JoinActive();
    // Detaches the members that are still on a line and drops the conference.
    void StopConference();
    bool IsMember(const ISipCallPtr& Call) const;

    // Enables the audio of the heard calls and disables that of the others, both ways,
    // changing a call's setting only when it differs.
    void RouteAudio();

private:
    int32_t FSelected = 1;
    std::array<ISipCallPtr, size_t(kLineCount)> FCalls{};
    ISipConferencePtr FConference;
    std::vector<ISipCallPtr> FMembers;  // the calls attached to FConference, while they last
};

}  // namespace quorel
