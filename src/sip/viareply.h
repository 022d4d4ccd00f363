// Where the response to a received request goes: the place its top Via names, as a
// server transport reads it (RFC 3261 sections 18.2.1 and 18.2.2, RFC 3581 section 4).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorel {

struct TReplyTarget {
    std::string IP;
    int32_t Port = 0;
};

// Via: every Via line of the request, each ending in CR LF; SourceIP and SourcePort: where
// the datagram came from ("" and 0 when unknown). With "rport" in the top Via the answer
// goes back where the request came from; otherwise to its "received" address, else the
// source address (which a server records as "received" whenever the Via names another
// host), at the Via's port or 5060. None when no address is known.
std::optional<TReplyTarget> ReplyTarget(const std::string& Via, const std::string& SourceIP, int32_t SourcePort);

}  // namespace quorel
