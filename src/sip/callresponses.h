// Responses to a call's INVITE built from the call's stored dialog data, usable at any
// time after the INVITE was handled: any header-only status (486, 487), the 302 redirect
// of a blind transfer, and the 200 OK carrying the SDP answer. The call is the server
// side of its INVITE, so To carries the local URI and tag and From the remote ones.
// Fixed concatenations in wire order; they check nothing.
#pragma once

#include <string>

#include "sip/sipints.h"

namespace quorel {

// Status is code and reason, e.g. "486 Busy here".
std::string BuildCallResponse(ISipCall& Call, const std::string& Status);
// "302 Moved Temporarily" with a Contact naming Target at the account's server.
std::string BuildRedirectResponse(ISipCall& Call, const std::string& Target);
// "200 OK" with the call's Contact and the SDP answer with the direction Direction.
std::string BuildInviteOkResponse(ISipCall& Call, const std::string& Direction = "sendrecv");

}  // namespace quorel
