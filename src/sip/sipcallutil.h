// Small steps the engine's call flows share: numbers read from message texts, the codec
// choice over an offer, the stored challenge, media start and stop, and received digits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sip/sipints.h"

namespace quorel {

class TSipMessage;

// A final refusal: a status from 300 to 699.
bool IsFinalRefusal(const std::string& Res);

// Text as a 32-bit number (an optional sign and decimal digits only); Default otherwise.
int32_t NumberOr(const std::string& Text, int32_t Default);

// The first payload type of Preferred that the offer lists, or -1.
int32_t ChooseCodec(const std::vector<int32_t>& Preferred, const TSipMessage& Offer);
// Gives the call a codec for PayloadType unless it has one of that type already; -1
// leaves it without a codec.
void ApplyCodec(ISipCall& Call, int32_t PayloadType);

// Keeps a challenge (401, 403 or 407) in the call for the credentials of the retry,
// and gives the retry a fresh branch.
void StoreCallChallenge(ISipCall& Call, const TSipMessage& Challenge);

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

// "0"-"9", "*" and "#": the digits a call collects as user input.
bool IsUserInputDigit(char Digit);

// The text a received INFO's "Signal=" value stands for: 10 to 15 are "*", "#", "A" to
// "D"; anything else is used as it stands.
std::string MapInfoSignal(const std::string& Signal);

}  // namespace quorel
