// The direction of the audio an offer asks for and the one we answer with (RFC 3264
// sections 5.1 and 6.1, RFC 4566 section 6).
#pragma once

#include <string>
#include <string_view>

namespace quorel {

// The last of "a=sendrecv", "a=sendonly", "a=recvonly" and "a=inactive" in the body Sdp
// (a media-level attribute follows the session-level one); "sendrecv" without any.
std::string OfferedDirection(std::string_view Sdp);

// The direction that answers Offered: we send whenever the far end receives, and receive
// whenever it sends unless we hold the call (our hold offers "sendonly").
std::string AnswerDirection(std::string_view Offered, bool Held);

}  // namespace quorel
