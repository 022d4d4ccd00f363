// Echo response builders.
#include "sip/sipresponses.h"

#include "sip/sipmessage.h"
#include "sip/siprequests.h"

namespace quorel {
namespace {

std::string CallIDLine(const TSipMessage& Msg)
{
    return "Call-ID: " + Msg.CallID + "\r\n";
}

std::string CSeqLine(const TSipMessage& Msg)
{
    return "CSeq: " + Msg.CSeq + " " + Msg.Method + "\r\n";
}

constexpr const char* kNoBody = "Content-Length: 0\r\n\r\n";

}  // namespace

// Via, From, Call-ID and CSeq as the request had them; our tag on a To without one (RFC
// 3261 section 8.2.6.2).
std::string BuildResponse(const TSipMessage& Msg, const std::string& Status, const std::string& ToTag)
{
    const std::string tag = ToTag.empty() || !Msg.ToTag.empty() ? std::string() : ";tag=" + ToTag;
    return "SIP/2.0 " + Status + "\r\n" + Msg.Via + Msg.ToAddr + tag + "\r\n" + Msg.FromAddr + "\r\n" +
           Msg.RecordRoute + CallIDLine(Msg) + CSeqLine(Msg) + kNoBody;
}

std::string BuildOkResponse(const TSipMessage& Msg)
{
    return "SIP/2.0 200 OK\r\n" + Msg.Via + Msg.FromAddr + "\r\n" + Msg.ToAddr + "\r\n" + Msg.RecordRoute +
           CallIDLine(Msg) + CSeqLine(Msg) + kNoBody;
}

// What we accept and allow (RFC 3261 section 11.2).
std::string BuildOptionsResponse(const TSipMessage& Msg)
{
    return "SIP/2.0 200 OK\r\n" + Msg.Via + Msg.ToAddr + "\r\n" + Msg.FromAddr + "\r\n" + Msg.RecordRoute +
           CSeqLine(Msg) + "Accept: application/sdp\r\n" + kAllowLine + CallIDLine(Msg) + kNoBody;
}

std::string BuildNotAcceptableResponse(const TSipMessage& Msg)
{
    return "SIP/2.0 488 Not Acceptable Here\r\n" + Msg.Via + Msg.FromAddr + "\r\n" + Msg.ToAddr + "\r\n" +
           CallIDLine(Msg) + CSeqLine(Msg) + kNoBody;
}

}  // namespace quorel
