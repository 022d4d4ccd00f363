// Call responses.
#include "sip/callresponses.h"

#include "sip/sdp.h"
#include "sip/siprequests.h"

namespace quorel {
namespace {

// Status line, Via, To, From, Record-Route, Call-ID and CSeq of a call response. The
// request's Record-Route comes back as it was (RFC 3261 section 12.1.1).
std::string CallResponseHead(ISipCall& Call, const std::string& Status)
{
    // Via and Record-Route are stored lines joined as they are. CSeq repeats the peer's INVITE
    // number, which ties the response to that request.
    return "SIP/2.0 " + Status + "\r\n" + Call.GetVia() + "To: <" + Call.GetLocalURI() + ">;tag=" + Call.GetLocalTag() +
           "\r\n" + "From: <" + Call.GetRemoteURI() + ">;tag=" + Call.GetRemoteTag() + "\r\n" +
           Call.GetRecordRouteHeaders() + "Call-ID: " + Call.GetCallID() + "\r\n" +
           "CSeq: " + std::to_string(Call.GetRemoteSeqNum()) + " INVITE\r\n";
}

}  // namespace

// Header-only, with a zero Content-Length.
std::string BuildCallResponse(ISipCall& Call, const std::string& Status)
{
    return CallResponseHead(Call, Status) + "Content-Length: 0\r\n\r\n";
}

std::string BuildRedirectResponse(ISipCall& Call, const std::string& Target)
{
    // Target is only the user part: with Target "204", Contact reads sip:204@ followed by the
    // account's server.
    return CallResponseHead(Call, "302 Moved Temporarily") + "Contact: <sip:" + Target + "@" +
           Call.GetAccount()->GetServer() + ">\r\n" + kAllowLine + "Content-Length: 0\r\n\r\n";
}

std::string BuildInviteOkResponse(ISipCall& Call, const std::string& Direction)
{
    // Built first because its byte length goes into Content-Length.
    const std::string sdp = BuildSdpAnswer(Call, Direction);
    // Unlike CallResponseHead, To and From reuse the request's stored address lines, with our tag
    // appended to To.
    return "SIP/2.0 200 OK\r\n" + Call.GetVia() + Call.GetToAddr() + ";tag=" + Call.GetLocalTag() + "\r\n" +
           Call.GetFromAddr() + "\r\n" + Call.GetRecordRouteHeaders() + "Call-ID: " + Call.GetCallID() + "\r\n" +
           "CSeq: " + std::to_string(Call.GetRemoteSeqNum()) + " INVITE\r\n" + "Contact: <" +
           Call.GetAccount()->GetContact() + ">\r\n" + kAllowLine + "Content-Type: application/sdp\r\n" +
           "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

}  // namespace quorel
