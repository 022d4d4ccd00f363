// The audio codec of a call: chosen from our preferences over what an offer or answer
// lists, and given to the call.
#pragma once

#include <cstdint>
#include <vector>

#include "sip/sipints.h"

namespace quorel {

class TSipMessage;

// The first payload type of Preferred that the offer lists, or -1.
int32_t ChooseCodec(const std::vector<int32_t>& Preferred, const TSipMessage& Offer);
// Gives the call a codec for PayloadType unless it has one of that type already; -1
// leaves it without a codec.
void ApplyCodec(ISipCall& Call, int32_t PayloadType);

}  // namespace quorel
