// Echo responses: answers built straight from a received request, copying its Via, From,
// To, Record-Route, Call-ID and CSeq verbatim (in whatever header form it used). Fixed
// concatenations in wire order; they check nothing.
#pragma once

#include <string>

namespace quorel {

class TSipMessage;

// Status is code and reason, e.g. "180 Ringing". To comes before From. A ToTag is added
// to the To line when the request's To has no tag (every response but 100 carries the
// callee's tag).
std::string BuildResponse(const TSipMessage& Msg, const std::string& Status, const std::string& ToTag = "");
// "200 OK" with From before To.
std::string BuildOkResponse(const TSipMessage& Msg);
// "200 OK" to OPTIONS, with Accept and Allow.
std::string BuildOptionsResponse(const TSipMessage& Msg);
// "488 Not Acceptable Here".
std::string BuildNotAcceptableResponse(const TSipMessage& Msg);

}  // namespace quorel
