// The two SDP bodies the stack writes: the offer inside every INVITE (initial and the
// hold and resume re-INVITEs) and the answer inside the 200 OK to a received INVITE;
// and the payload-number bindings read from a peer's body.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "media/codecs.h"
#include "sip/sipints.h"

namespace quorel {

inline constexpr const char* kSdpSessionName = "Kelmar SIP";

// Payloads is the preference list of audio payload types, blank-separated; each dynamic
// one gets its "a=rtpmap" line. While the call is being held ("sendonly") the connection
// address is 0.0.0.0.
std::string BuildSdpOffer(ISipCall& Call, const std::string& Payloads);
// Names the call's one codec by the number the session gave it (with its "a=rtpmap"
// line when that number is dynamic), the local address and Direction ("sendrecv",
// "sendonly", "recvonly" or "inactive").
std::string BuildSdpAnswer(ISipCall& Call, const std::string& Direction = "sendrecv");

// The encodings the "a=rtpmap" lines of the audio sections of Sdp bind to payload numbers
// (RFC 4566 section 6), the first line for a number counting. Lines that do not parse,
// and those of other media sections, are left out.
std::map<int32_t, TRtpEncoding> AudioRtpMaps(std::string_view Sdp);

}  // namespace quorel
