// The response that ends a call, kept on the call before the call becomes inactive, so that
// the report of its end can tell what ended it.
#pragma once

#include <cstddef>
#include <string>

#include "sip/sipints.h"
#include "sip/sipmessage.h"

namespace quorel {

// The line of Text from Start to its end, as it may be shown to the user: control
// characters as blanks, and at most 100 characters.
std::string PrintableLine(const std::string& Text, size_t Start);

// The reason phrase of a response's status line (RFC 3261 section 7.2) as the far end wrote
// it, kept printable and short, as it may be shown to the user; empty for a request.
std::string ReasonPhrase(const TSipMessage& Msg);

// Keeps the status code and reason phrase of Msg as the call's reason; for a request, which
// ends a call without a status, both are empty.
void KeepFinalResponse(ISipCall& Call, const TSipMessage& Msg);

}  // namespace quorel
