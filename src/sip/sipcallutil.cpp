// Shared steps of the call flows.
#include "sip/sipcallutil.h"

#include <algorithm>

#include "base/text.h"
#include "media/codecs.h"
#include "sip/call.h"
#include "sip/digestchallenge.h"
#include "sip/guids.h"
#include "sip/sipmessage.h"

namespace quorel {

bool IsFinalRefusal(const std::string& Res)
{
    // Only a three-character text is read as a status: "404" gives 404 and true, while "200",
    // "4040" or "abc" give false.
    const int32_t status = Res.size() == 3 ? NumberOr(Res, 0) : 0;
    return status >= 300 && status <= 699;
}

int32_t NumberOr(const std::string& Text, int32_t Default)
{
    // An empty result from ParseInt32 yields Default.
    return ParseInt32(Text).value_or(Default);
}

int32_t ChooseCodec(const std::vector<int32_t>& Preferred, const TSipMessage& Offer)
{
    std::vector<int32_t> offered;
    for (int32_t i = 0; i < Offer.GetRtpMapCount(); ++i)
        offered.push_back(Offer.GetRtpMap(i));
    // Preferred's order decides, not the offer's: Preferred {8, 0} against an offer listing 0 then
    // 8 returns 8.
    for (const int32_t pt : Preferred)
        if (std::find(offered.begin(), offered.end(), pt) != offered.end())
            return pt;
    return -1;
}

void ApplyCodec(ISipCall& Call, int32_t PayloadType)
{
    const IAudioCodecPtr current = Call.GetAudioCodec();
    // A codec of the same payload type is kept rather than replaced.
    if (current && current->GetPayloadType() == PayloadType)
        return;
    IAudioCodecPtr codec;
    CreateCodec(PayloadType, codec);
    Call.SetAudioCodec(codec);
}

void StoreCallChallenge(ISipCall& Call, const TSipMessage& Challenge)
{
    TDigestChallenge::Of(Challenge).StoreIn(Call);
    // The retry is a new transaction, so it needs a branch of its own.
    Call.SetBranch(NewBranch());
}

void StartCallMedia(ISipCall& Call)
{
    // For other call types, SetActive is called only when the flag has to change.
    if (auto* call = dynamic_cast<TCall*>(&Call))
        call->RequestMedia(true);
    else if (!Call.GetActive())
        Call.SetActive(true);
}

void StopCallMedia(ISipCall& Call)
{
    if (auto* call = dynamic_cast<TCall*>(&Call))
        call->RequestMedia(false);
    else if (Call.GetActive())
        Call.SetActive(false);
}

void RestartCallMedia(ISipCall& Call)
{
    if (auto* call = dynamic_cast<TCall*>(&Call)) {
        call->RequestMediaRestart();
        return;
    }
    // Stop comes before start, so the media ends up running even if it was already on.
    StopCallMedia(Call);
    StartCallMedia(Call);
}

void ApplyCallMedia(const ISipCallPtr& Call)
{
    if (auto* call = dynamic_cast<TCall*>(Call.get()))
        call->ApplyMedia();
}

bool CallMediaWanted(ISipCall& Call)
{
    // A TCall whose start is still pending counts as wanted before ApplyCallMedia runs.
    if (auto* call = dynamic_cast<TCall*>(&Call))
        return call->GetMediaWanted() || call->GetActive();
    return Call.GetActive();
}

void MarkCancelled(ISipCall& Call)
{
    // Other call types keep no mark, so WasCancelled returns false for them.
    if (auto* call = dynamic_cast<TCall*>(&Call))
        call->SetCancelled();
}

bool WasCancelled(ISipCall& Call)
{
    const auto* call = dynamic_cast<TCall*>(&Call);
    return call && call->GetCancelled();
}

bool IsUserInputDigit(char Digit)
{
    return (Digit >= '0' && Digit <= '9') || Digit == '*' || Digit == '#';
}

std::string MapInfoSignal(const std::string& Signal)
{
    static constexpr const char* kNames[] = {"*", "#", "A", "B", "C", "D"};
    const int32_t value = NumberOr(Signal, -1);
    // "11" gives 11 and so "#"; "5" and "x" (read as -1) come back unchanged.
    return value >= 10 && value <= 15 ? kNames[value - 10] : Signal;
}

}  // namespace quorel
