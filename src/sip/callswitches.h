// What the engine switches in a call it holds as an ISipCall: media on and off, and the
// marks that we cancelled its INVITE or sent its BYE. Our own TCall defers media to ApplyCallMedia and
// keeps the mark; any other ISipCall switches media at once and keeps no mark.
#pragma once

#include "sip/sipints.h"

namespace quorel {

// Media start, stop and restart as asked for under the call's lock: a call of the
// engine's only records the wish, and ApplyCallMedia makes it once every list and call
// lock is given up (devices open and threads join there). Any other call switches at once.
void StartCallMedia(ISipCall& Call);
void StopCallMedia(ISipCall& Call);
void RestartCallMedia(ISipCall& Call);
void ApplyCallMedia(const ISipCallPtr& Call);
// Whether the call's media runs or has been asked to run.
bool CallMediaWanted(ISipCall& Call);

// Marks the call's INVITE as cancelled by us, and asks whether it was.
void MarkCancelled(ISipCall& Call);
bool WasCancelled(ISipCall& Call);
// Marks that we sent the call's BYE, and asks whether we did.
void MarkByeSent(ISipCall& Call);
bool WasByeSent(ISipCall& Call);

}  // namespace quorel
