// The audio codec of a call: chosen from our preferences over what an offer or answer
// lists, and given to the call.
#pragma once

#include <cstdint>
#include <vector>

#include "sip/sipints.h"

namespace quorel {

class TSipMessage;

// A codec agreed for a session: the payload type the registry knows it by, and the number
// the session's SDP gave it, which a peer may choose for a dynamic encoding.
struct TCodecChoice {
    int32_t PayloadType = -1;  // -1: nothing in common
    int32_t Number = -1;
    explicit operator bool() const { return PayloadType >= 0; }
};

// The first payload type of Preferred that the offer (or answer) lists, with the number it
// goes by there. Static types match by number; dynamic ones by the encoding name and clock
// rate the body's "a=rtpmap" binds to the number (RFC 3264 section 6). A dynamic number
// without an "a=rtpmap" line matches our own codec of that number, as older versions of
// this phone offered Speex.
TCodecChoice ChooseCodec(const std::vector<int32_t>& Preferred, const TSipMessage& Offer);
// Gives the call a codec for Choice (sent and recognised as its number) unless it has
// that one already; no choice leaves it without a codec.
void ApplyCodec(ISipCall& Call, TCodecChoice Choice);

}  // namespace quorel
