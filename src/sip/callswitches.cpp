/*
 * Routes media switching and the cancel and BYE marks to TCall when the call is one, and otherwise
 * to the plain ISipCall interface. For TCall, media start, stop and restart are requests that
 * ApplyCallMedia carries out later. Other calls are toggled directly through SetActive. The cancel
 * and BYE marks exist only on TCall, so for other calls marking does nothing and the queries
 * return false.
 */
#include "sip/callswitches.h"

#include "sip/call.h"

namespace quorel {

void StartCallMedia(ISipCall& Call)
{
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
    // Stopping first clears the active flag, so StartCallMedia then sets it again.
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
    // True while media is requested or already active.
    if (auto* call = dynamic_cast<TCall*>(&Call))
        return call->GetMediaWanted() || call->GetActive();
    return Call.GetActive();
}

void MarkCancelled(ISipCall& Call)
{
    if (auto* call = dynamic_cast<TCall*>(&Call))
        call->SetCancelled();
}

bool WasCancelled(ISipCall& Call)
{
    const auto* call = dynamic_cast<TCall*>(&Call);
    return call && call->GetCancelled();
}

void MarkByeSent(ISipCall& Call)
{
    if (auto* call = dynamic_cast<TCall*>(&Call))
        call->SetByeSent();
}

bool WasByeSent(ISipCall& Call)
{
    const auto* call = dynamic_cast<TCall*>(&Call);
    return call && call->GetByeSent();
}

}  // namespace quorel
