// Call request builders.
#include "sip/callrequests.h"

#include "sip/guids.h"
#include "sip/md5.h"
#include "sip/sdp.h"
#include "sip/sipmessage.h"
#include "sip/siprequests.h"

namespace quorel {
namespace {

// The Via of INVITE and BYE: the call's branch, with rport.
std::string ViaWithRPort(ISipCall& Call, ISipAccount& Account)
{
    return ViaLine(Account, Call.GetBranch(), vrBeforeBranch);
}

// The Via of CANCEL (part of the INVITE's transaction): the Via stored for the call, else
// the call's branch (RFC 3261 section 9.1).
std::string StoredVia(ISipCall& Call, ISipAccount& Account)
{
    std::string via = Call.GetVia();
    if (!via.empty())
        return via;
    return ViaLine(Account, Call.GetBranch(), vrAfterBranch);
}

// Where a request within the dialog goes: the peer's contact once known. The proxies on
// the way only pass such a request on along the Route lines of the route set (RFC 3261
// section 12.2.1.1).
std::string DialogTarget(ISipCall& Call)
{
    const std::string target = Call.GetRemoteTarget();
    return target.empty() ? Call.GetRemoteURI() : target;
}

// The route set as the request must visit it. The side that sent the INVITE meets the
// proxies in the reverse of the order their Record-Route entries arrived in (the order
// the call stores them, written as one Route line); the side that received the INVITE
// meets them in the order received (RFC 3261 sections 12.1.2 and 12.1.1).
std::string RouteLines(ISipCall& Call)
{
    return Call.GetCallType() == ctOutgoing ? Call.GetRouteHeader() : Call.GetRouteHeaders();
}

std::string ContactLine(ISipAccount& Account)
{
    return "Contact: <" + Account.GetContact() + ">\r\n";
}

std::string CSeqLine(ISipCall& Call, const char* Method)
{
    return "CSeq: " + std::to_string(Call.GetLocalSeqNum()) + " " + Method + "\r\n";
}

std::string RemoteToLine(ISipCall& Call)
{
    return "To: <" + Call.GetRemoteURI() + ">;tag=" + Call.GetRemoteTag() + "\r\n";
}

// The credentials line of a request of the call, from the call's stored challenge. Uri is
// the URI of the request line: a server checks the digest against exactly that.
// MakeCNonce: with a qop and no opaque held, draw a client nonce and keep it as the
// call's opaque value, so that later requests of the call send the same one.
std::string CallCredentials(ISipCall& Call, ISipAccount& Account, const char* Method, const std::string& Uri,
                            const std::string& Body, bool MakeCNonce)
{
    const std::string qop = Call.GetQop();
    std::string cnonce = Call.GetOpaque();
    std::string trailer;
    if (!qop.empty()) {
        if (cnonce.empty() && MakeCNonce) {
            cnonce = NewCNonce();
            Call.SetOpaque(cnonce);
            trailer = ",cnonce=" + Quoted(cnonce) + ",nc=00000001,qop=" + Quoted(qop);
        } else {
            trailer = QopTrailer(qop, cnonce);
        }
    }
    const std::string user = Account.GetUser();
    const std::string realm = Call.GetRealm();
    const std::string nonce = Call.GetNonce();
    const std::string response =
        DigestResponseForUri(Method, Uri, user, realm, Account.GetPassword(), qop, nonce, cnonce, Body);
    const std::string res = Call.GetRes();
    const char* header = res == "401" || res == "403" ? "Authorization" : "Proxy-Authorization";
    return CredentialsLine(header, user, realm, nonce, Uri, response, trailer);
}

// The request URI of an INVITE: a re-INVITE (the remote tag is known) is a request within
// the dialog.
std::string InviteTarget(ISipCall& Call)
{
    return Call.GetRemoteTag().empty() ? Call.GetRemoteURI() : DialogTarget(Call);
}

// An INVITE; Credentials is inserted after Max-Forwards (empty for none).
std::string InviteRequest(ISipCall& Call, ISipAccount& Account, const std::string& Sdp, const std::string& Credentials)
{
    const std::string remote = Call.GetRemoteURI();
    const std::string remoteTag = Call.GetRemoteTag();
    const bool reInvite = !remoteTag.empty();
    return "INVITE " + InviteTarget(Call) + " SIP/2.0\r\n" + "From: " + Account.GetDisplayName() +
           "<sip:" + Account.GetUser() + "@" + Account.GetServer() + ">;tag=" + Call.GetLocalTag() + "\r\n" + "To: <" +
           remote + ">" + (remoteTag.empty() ? "" : ";tag=" + remoteTag) + "\r\n" + ViaWithRPort(Call, Account) +
           (reInvite ? RouteLines(Call) : std::string()) + CSeqLine(Call, "INVITE") + "Call-ID: " + Call.GetCallID() +
           "\r\n" + kAllowLine + ContactLine(Account) + kMaxForwardsLine + Credentials +
           "Content-Type: application/sdp\r\n" + "Content-Length: " + std::to_string(Sdp.size()) + "\r\n\r\n" + Sdp;
}

// Request line, Via, Max-Forwards, From, To and Call-ID of an ACK, from the response.
// The ACK of a failure belongs to the INVITE's transaction: it takes the response's Via
// and no Routes, and ends at the next hop. The ACK of a 2xx is a request of its own within
// the dialog: a Via with a new branch, along the dialog's route set (RFC 3261 section
// 13.2.2.4).
std::string AckTarget(const TSipMessage& Response)
{
    return Response.Contact.empty() ? "sip:" + Response.ToUser + "@" + Response.ToServer : Response.Contact;
}

std::string AckHead(const TSipMessage& Response, const std::string& Via, const std::string& Routes)
{
    return "ACK " + AckTarget(Response) + " SIP/2.0\r\n" + Via + Routes + kMaxForwardsLine + Response.FromAddr +
           "\r\n" + Response.ToAddr + "\r\n" + "Call-ID: " + Response.CallID + "\r\n";
}

// A REFER is a new transaction: a branch of its own, never the INVITE's (RFC 3261 section
// 8.1.1.7).
std::string ReferHead(ISipCall& Call, ISipAccount& Account)
{
    return "REFER " + DialogTarget(Call) + " SIP/2.0\r\n" + ViaLine(Account, NewBranch(), vrAfterBranch) +
           RouteLines(Call) + "From: <" + Call.GetLocalURI() + ">;tag=" + Call.GetLocalTag() + "\r\n" +
           RemoteToLine(Call) + "Call-ID: " + Call.GetCallID() + "\r\n";
}

std::string ReferTail(ISipCall& Call, ISipAccount& Account, const std::string& Number)
{
    return "Refer-To: <sip:" + Number + "@" + Account.GetServer() + ">\r\n" + "Referred-By: <" + Call.GetLocalURI() +
           ">\r\n" + ContactLine(Account) + CSeqLine(Call, "REFER") + "Content-Length: 0\r\n\r\n";
}

}  // namespace

std::string BuildInviteRequest(ISipCall& Call, const std::string& Payloads)
{
    const auto account = Call.GetAccount();
    return InviteRequest(Call, *account, BuildSdpOffer(Call, Payloads), "");
}

std::string BuildAuthInviteRequest(ISipCall& Call, const std::string& Payloads)
{
    const auto account = Call.GetAccount();
    const std::string sdp = BuildSdpOffer(Call, Payloads);
    Call.SetAutLine(CallCredentials(Call, *account, "INVITE", InviteTarget(Call), sdp, true));
    return InviteRequest(Call, *account, sdp, Call.GetAutLine());
}

std::string BuildAckRequest(const TSipMessage& Response)
{
    return AckHead(Response, Response.Via, "") + "CSeq: " + Response.CSeq + " ACK\r\n" + "Content-Length: 0\r\n\r\n";
}

std::string BuildAuthAckRequest(ISipCall& Call, const TSipMessage& Response)
{
    const auto account = Call.GetAccount();
    const std::string via = ViaLine(*account, NewBranch(), vrBeforeBranch);
    return AckHead(Response, via, RouteLines(Call)) + ContactLine(*account) + "CSeq: " + Response.CSeq + " ACK\r\n" +
           CallCredentials(Call, *account, "ACK", AckTarget(Response), "", true) + "Content-Length: 0\r\n\r\n";
}

std::string BuildByeRequest(ISipCall& Call)
{
    const auto account = Call.GetAccount();
    return "BYE " + Call.GetRemoteTarget() + " SIP/2.0\r\n" + ViaWithRPort(Call, *account) + RouteLines(Call) +
           RemoteToLine(Call) + "From: <" + Call.GetLocalURI() + ">;tag=" + Call.GetLocalTag() + "\r\n" +
           "Call-ID: " + Call.GetCallID() + "\r\n" + kMaxForwardsLine + CSeqLine(Call, "BYE") +
           "Content-Length: 0\r\n\r\n";
}

std::string BuildCancelRequest(ISipCall& Call)
{
    const auto account = Call.GetAccount();
    return "CANCEL " + Call.GetRemoteURI() + " SIP/2.0\r\n" + StoredVia(Call, *account) +
           "From: " + account->GetDisplayName() + "<" + Call.GetLocalURI() + ">;tag=" + Call.GetLocalTag() + "\r\n" +
           "To: <" + Call.GetRemoteURI() + ">\r\n" + "Call-ID: " + Call.GetCallID() + "\r\n" +
           CSeqLine(Call, "CANCEL") + CallCredentials(Call, *account, "CANCEL", Call.GetRemoteURI(), "", false) +
           kMaxForwardsLine + "Content-Length: 0\r\n\r\n";
}

std::string BuildReferRequest(ISipCall& Call, const std::string& Number)
{
    const auto account = Call.GetAccount();
    return ReferHead(Call, *account) + ReferTail(Call, *account, Number);
}

std::string BuildAuthReferRequest(ISipCall& Call, const std::string& Number)
{
    const auto account = Call.GetAccount();
    return ReferHead(Call, *account) + CallCredentials(Call, *account, "REFER", DialogTarget(Call), "", false) +
           ReferTail(Call, *account, Number);
}

std::string BuildInfoDtmfRequest(ISipCall& Call, const std::string& Signal)
{
    const auto account = Call.GetAccount();
    // No blank after the equals signs: phones that parse the body strictly refuse one
    // with 400.
    const std::string body = "Signal=" + Signal + "\r\nDuration=160\r\n";
    return "INFO " + Call.GetRemoteTarget() + " SIP/2.0\r\n" + ViaLine(*account, NewBranch(), vrNone) +
           RouteLines(Call) + "From: " + account->GetDisplayName() + "<" + Call.GetLocalURI() +
           ">;tag=" + Call.GetLocalTag() + "\r\n" + RemoteToLine(Call) + "Call-ID: " + Call.GetCallID() + "\r\n" +
           CSeqLine(Call, "INFO") + kMaxForwardsLine + ContactLine(*account) +
           "Content-Type: application/dtmf-relay\r\n" + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

}  // namespace quorel
