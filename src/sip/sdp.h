// The two SDP bodies the stack writes: the offer inside every INVITE (initial and the
// hold and resume re-INVITEs) and the answer inside the 200 OK to a received INVITE.
// Fixed concatenations from the call and its account; they check nothing.
#pragma once

#include <string>

#include "sip/sipints.h"

namespace quorel {

inline constexpr const char* kSdpSessionName = "Kelmar SIP";

// Payloads is the preference list of audio payload types, blank-separated. While the
// call is being held ("sendonly") the connection address is 0.0.0.0.
std::string BuildSdpOffer(ISipCall& Call, const std::string& Payloads);
// Names the call's one codec, the local address and Direction ("sendrecv", "sendonly",
// "recvonly" or "inactive").
std::string BuildSdpAnswer(ISipCall& Call, const std::string& Direction = "sendrecv");

}  // namespace quorel
