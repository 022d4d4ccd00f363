// Text of the requests that belong to a call: INVITE (initial, and the hold and resume
// re-INVITEs) with its SDP offer, ACK, BYE, CANCEL, REFER for a blind transfer and INFO
// carrying one DTMF digit, several also with digest credentials. Each builder is a fixed
// concatenation in wire order from the call, its account and, for ACK, the final
// response acknowledged. The engine prepares the call first (sequence number, branch,
// stored challenge). The builders with credentials for INVITE and ACK may store a fresh
// client nonce as the call's opaque value; the INVITE one also stores its credentials
// line in the call.
#pragma once

#include <string>

#include "sip/sipints.h"

namespace quorel {

class TSipMessage;

// Payloads is the engine's offered payload list, blank-separated.
std::string BuildInviteRequest(ISipCall& Call, const std::string& Payloads);
std::string BuildAuthInviteRequest(ISipCall& Call, const std::string& Payloads);
// The ACK of a final response, sent to the response's Contact (or its To URI).
std::string BuildAckRequest(const TSipMessage& Response);
std::string BuildAuthAckRequest(ISipCall& Call, const TSipMessage& Response);
std::string BuildByeRequest(ISipCall& Call);
// Always carries a credentials line, from empty values when the call was never challenged.
std::string BuildCancelRequest(ISipCall& Call);
// Number is the user part of the transfer target at the account's server.
std::string BuildReferRequest(ISipCall& Call, const std::string& Number);
std::string BuildAuthReferRequest(ISipCall& Call, const std::string& Number);
// Signal is the digit as the engine gives it.
std::string BuildInfoDtmfRequest(ISipCall& Call, const std::string& Signal);

}  // namespace quorel
