/*
 * Keeps one call slot per line, indexed by the line number minus one, together with the selected
 * line, a running conference and the list of its members. The lookups convert between 1-based line
 * numbers and slots and answer null or 0 when nothing matches, while Select and Put throw for a
 * number out of range. Conference membership is kept apart from the slots, so a call can stay a
 * member after losing its line, and Free clears both. RouteAudio derives every call's audio flags
 * from the selection and the membership, so it belongs after any change to either.
 */
#include "app/lines/phonelines.h"

#include <algorithm>
#include <string>

#include "base/error.h"

namespace quorel {

namespace {

// With six lines, 1 to 6 pass, and 0, negatives and 7 fail.
bool ValidLine(int32_t Line)
{
    return Line >= 1 && Line <= kLineCount;
}

}  // namespace

void TPhoneLines::Select(int32_t Line)
{
    if (!ValidLine(Line))
        throw Error("no line " + std::to_string(Line));
    FSelected = Line;
}

ISipCallPtr TPhoneLines::GetCall(int32_t Line) const
{
    return ValidLine(Line) ? FCalls[size_t(Line - 1)] : nullptr;
}

int32_t TPhoneLines::LineOf(const ISipCallPtr& Call) const
{
    // A null Call would match the first empty slot, so it is answered with 0 before any search.
    if (!Call)
        return 0;
    const auto found = std::find(FCalls.begin(), FCalls.end(), Call);
    return found == FCalls.end() ? 0 : int32_t(found - FCalls.begin()) + 1;
}

int32_t TPhoneLines::FreeLine(TFree Rule) const
{
    for (int32_t line = 1; line <= kLineCount; ++line) {
        const ISipCallPtr& call = FCalls[size_t(line - 1)];
        if (!call || (Rule == TFree::EmptyOrEnded && call->GetState() == csInactive))
            return line;
    }
    return 0;
}

void TPhoneLines::Put(int32_t Line, const ISipCallPtr& Call)
{
    if (!ValidLine(Line))
        throw Error("no line " + std::to_string(Line));
    FCalls[size_t(Line - 1)] = Call;
}

int32_t TPhoneLines::Free(const ISipCallPtr& Call)
{
    // A member that lost its line to a new call leaves the conference all the same.
    std::erase(FMembers, Call);
    // Membership is cleared first, so a call that is on no line still leaves the conference and
    // the result is 0.
    const int32_t line = LineOf(Call);
    if (line != 0)
        FCalls[size_t(line - 1)].reset();
    return line;
}

int32_t TPhoneLines::CallCount() const
{
    return int32_t(std::count_if(FCalls.begin(), FCalls.end(), [](const ISipCallPtr& Call) { return bool(Call); }));
}

bool TPhoneLines::IsActive(int32_t Line) const
{
    const ISipCallPtr call = GetCall(Line);
    return call && call->GetState() == csActive;
}

bool TPhoneLines::IsRinging(int32_t Line) const
{
    const ISipCallPtr call = GetCall(Line);
    return call && call->GetCallType() == ctIncoming && call->GetState() == csRinging;
}

int32_t TPhoneLines::ActiveCount() const
{
    int32_t count = 0;
    for (int32_t line = 1; line <= kLineCount; ++line)
        count += IsActive(line) ? 1 : 0;
    return count;
}

void TPhoneLines::StartConference(const ISipConferencePtr& Conference)
{
    // Stopping first detaches the old conference's members, so no call stays attached to a
    // conference the model has dropped.
    StopConference();
    FConference = Conference;
}

void TPhoneLines::Join(int32_t Line)
{
    const ISipCallPtr call = GetCall(Line);
    if (!FConference || !call)
        return;
    // The conference is set again even on an existing member; the IsMember check only keeps
    // FMembers free of duplicates.
    call->SetConference(FConference);
    if (!IsMember(call))
        FMembers.push_back(call);
}

int32_t TPhoneLines::JoinActive()
{
    int32_t joined = 0;
    for (int32_t line = 1; line <= kLineCount; ++line) {
        if (IsActive(line)) {
            Join(line);
            ++joined;
        }
    }
    return joined;
}

void TPhoneLines::StopConference()
{
    // A member that lost its line is not touched here, only forgotten with the rest of the list.
    for (const ISipCallPtr& member : FMembers)
        if (LineOf(member) != 0)
            member->SetConference(nullptr);
    FMembers.clear();
    FConference.reset();
}

bool TPhoneLines::IsMember(const ISipCallPtr& Call) const
{
    return std::find(FMembers.begin(), FMembers.end(), Call) != FMembers.end();
}

void TPhoneLines::RouteAudio()
{
    for (int32_t line = 1; line <= kLineCount; ++line) {
        const ISipCallPtr& call = FCalls[size_t(line - 1)];
        if (!call)
            continue;
        // A muted member would be silent to the other members as well.
        const bool heard = line == FSelected || IsMember(call);
        if (call->GetEnableAudioOut() != heard)
            call->SetEnableAudioOut(heard);
        if (call->GetEnableAudioIn() != heard)
            call->SetEnableAudioIn(heard);
    }
}

}  // namespace quorel
