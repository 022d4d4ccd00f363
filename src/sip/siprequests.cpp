// Account request builders.
#include "sip/siprequests.h"

#include "sip/guids.h"
#include "sip/md5.h"
#include "sip/sipmessage.h"

namespace quorel {
namespace {

// The lines every REGISTER starts with: request line, Via, From, To and Call-ID. The
// request names the registrar's domain, From and To the address of record (RFC 3261
// section 10.2).
std::string RegisterHead(ISipAccount& A)
{
    // The address of record uses the server as host, and the display name goes straight before "<"
    // with no space or quotes added: display "Ann", user "100" and server "pbx" give
    // "Ann<sip:100@pbx>".
    const std::string aor = A.GetDisplayName() + "<sip:" + A.GetUser() + "@" + A.GetServer() + ">";
    // The Via carries the branch stored in the account, with rport before it, so the account must
    // hold a fresh branch before each build. The same address serves From and To, and only From
    // carries the account's tag.
    return "REGISTER sip:" + A.GetServer() + " SIP/2.0\r\n" + ViaLine(A, A.GetBranch(), vrBeforeBranch) +
           "From: " + aor + ";tag=" + A.GetTag() + "\r\n" + "To: " + aor + "\r\n" + "Call-ID: " + A.GetCallID() +
           "\r\n";
}

// Reads the sequence number the account already holds and never increments it, so two builds with
// no new number set in between carry the same CSeq.
std::string CSeqLine(ISipAccount& A, const char* Method)
{
    return "CSeq: " + std::to_string(A.GetLocalSeqNum()) + " " + Method + "\r\n";
}

std::string ContactWithExpiry(ISipAccount& A)
{
    // The lifetime from GetExpires appears here as a Contact parameter and again in the Expires
    // header the builders add. q=0.90 is a fixed value.
    return "Contact: <" + A.GetContact() + ">;expires=" + std::to_string(A.GetExpires()) + ";q=0.90\r\n";
}

// The Contact of an un-REGISTER: ours with lifetime 0, or the wildcard that removes every
// binding of the user (RFC 3261 section 10.2.2).
std::string UnregisterContact(ISipAccount& A)
{
    // Any scope other than usAllBindings removes only our own Contact.
    if (A.GetUnregisterScope() == usAllBindings)
        return "Contact: *\r\n";
    return "Contact: <" + A.GetContact() + ">;expires=0\r\n";
}

std::string UserAgentLine()
{
    // kUserAgent is a plain C string, so the first piece is made a std::string for + to work.
    return std::string("User-Agent: ") + kUserAgent + "\r\n";
}

// Credentials of a REGISTER: the response is computed for method REGISTER and the
// registrar's URI; Trailer follows the response value.
std::string RegisterCredentials(ISipAccount& A, const std::string& CNonce, const std::string& Trailer)
{
    const std::string server = A.GetServer();
    // Realm, nonce and qop come from the account. The digest URI is built from the same server
    // value as the request line of RegisterHead, so the hashed URI matches the one sent.
    const std::string response = DigestResponse("REGISTER", "", server, A.GetUser(), A.GetRealm(), A.GetPassword(),
                                                A.GetQop(), A.GetNonce(), CNonce, "");
    // A held result of exactly "401" answers with Authorization; any other value, 407 included,
    // with Proxy-Authorization.
    return CredentialsLine(A.GetRes() == "401" ? "Authorization" : "Proxy-Authorization", A.GetUser(), A.GetRealm(),
                           A.GetNonce(), "sip:" + server, response, Trailer);
}

}  // namespace

// rport asks the server to answer to the address and port the request came from (RFC 3581
// section 3).
std::string ViaLine(ISipAccount& Account, const std::string& Branch, TViaRPort RPort)
{
    const std::string branch = ";branch=" + Branch;
    // With branch "abc": vrBeforeBranch gives ";rport;branch=abc", vrAfterBranch gives
    // ";branch=abc;rport", and vrNone gives only ";branch=abc".
    const std::string params = RPort == vrBeforeBranch  ? ";rport" + branch
                               : RPort == vrAfterBranch ? branch + ";rport"
                                                        : branch;
    return "Via: SIP/2.0/UDP " + Account.GetLocalIP() + ":" + std::to_string(Account.GetLocalPort()) + params + "\r\n";
}

std::string BuildRegisterRequest(ISipAccount& Account)
{
    const std::string expires = std::to_string(Account.GetExpires());
    return RegisterHead(Account) + CSeqLine(Account, "REGISTER") + ContactWithExpiry(Account) + UserAgentLine() +
           kAllowLine + kMaxForwardsLine + "Expires: " + expires + "\r\n" + "Content-Length: 0\r\n\r\n";
}

std::string BuildUnregisterRequest(ISipAccount& Account)
{
    // Unlike the register request, there is no User-Agent line, and Expires 0 goes with the
    // Contact that UnregisterContact picks.
    return RegisterHead(Account) + CSeqLine(Account, "REGISTER") + UnregisterContact(Account) + kAllowLine +
           kMaxForwardsLine + "Expires: 0\r\nContent-Length: 0\r\n\r\n";
}

std::string BuildAuthRegisterRequest(ISipAccount& Account)
{
    const std::string qop = Account.GetQop();
    std::string trailer;
    // The account's opaque value serves as the client nonce. It is read here, and when qop is set
    // but none is held, a fresh one is stored.
    std::string cnonce = Account.GetOpaque();
    if (qop.empty()) {
        trailer = ",opaque=\"\"";
    } else if (!cnonce.empty()) {
        // The nonce count is always 00000001, even when the held cnonce was used before.
        trailer = ",qop=" + qop + ",cnonce=" + Quoted(cnonce) + ",nc=00000001,opaque=" + Quoted(cnonce);
    } else {
        cnonce = NewCNonce();
        // Stored before the request is built, so a later authenticated request such as the
        // un-REGISTER reads this same value.
        Account.SetOpaque(cnonce);
        trailer = ",cnonce=" + Quoted(cnonce) + ",nc=00000001,qop=" + qop;
    }
    const std::string expires = std::to_string(Account.GetExpires());
    // Here User-Agent comes before CSeq, unlike in the plain register request.
    return RegisterHead(Account) + UserAgentLine() + CSeqLine(Account, "REGISTER") + ContactWithExpiry(Account) +
           RegisterCredentials(Account, cnonce, trailer) + kAllowLine + kMaxForwardsLine + "Expires: " + expires +
           "\r\nContent-Length: 0\r\n\r\n";
}

std::string BuildAuthUnregisterRequest(ISipAccount& Account)
{
    const std::string qop = Account.GetQop();
    const std::string opaque = Account.GetOpaque();
    // QopTrailer gets the held opaque, which is empty unless an authenticated REGISTER or
    // SetOpaque stored one.
    const std::string trailer = qop.empty() ? ",opaque=\"\"" : QopTrailer(qop, opaque);
    return RegisterHead(Account) + CSeqLine(Account, "REGISTER") + UnregisterContact(Account) +
           RegisterCredentials(Account, opaque, trailer) + kMaxForwardsLine + "Expires: 0\r\nContent-Length: 0\r\n\r\n";
}

std::string MessageBody(const std::string& Text)
{
    // Only one trailing CR LF is removed: "hi\r\n\r\n" becomes "hi\r\n", and text shorter than two
    // characters is returned unchanged.
    if (Text.size() >= 2 && Text.compare(Text.size() - 2, 2, "\r\n") == 0)
        return Text.substr(0, Text.size() - 2);
    return Text;
}

std::string BuildMessageRequest(ISipAccount& Account, const std::string& User, const std::string& Text)
{
    const std::string server = Account.GetServer();
    const std::string body = MessageBody(Text);
    // Each first MESSAGE gets a new branch and Call-ID, so it is a transaction of its own. The
    // recipient is addressed at the account's own server.
    return "MESSAGE sip:" + User + "@" + server + " SIP/2.0\r\n" + ViaLine(Account, NewBranch(), vrBeforeBranch) +
           "From: " + Account.GetDisplayName() + "<sip:" + Account.GetUser() + "@" + server +
           ">;tag=" + Account.GetTag() + "\r\n" + "To: <sip:" + User + "@" + server + ">\r\n" +
           "Call-ID: " + NewCallID() + "\r\n" + CSeqLine(Account, "MESSAGE") + "Contact: <" + Account.GetContact() +
           ">\r\n" + kAllowLine + kMaxForwardsLine + "Content-Type: text/plain\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string BuildAuthMessageRequest(const TSipMessage& Challenge, ISipAccount& Account, const std::string& User)
{
    const std::string server = Account.GetServer();
    const std::string body = MessageBody(Account.GetIMText());
    // The digest uses the challenge's realm, nonce and qop, with the challenge's opaque in the
    // client-nonce position. The URI is the recipient's, matching the request line.
    const std::string response =
        DigestResponse("MESSAGE", User, server, Account.GetUser(), Challenge.Realm, Account.GetPassword(),
                       Challenge.Qop, Challenge.Nonce, Challenge.Opaque, "");
    // Without qop no trailer is added at all, where the REGISTER builders add an empty opaque.
    const std::string trailer = Challenge.Qop.empty() ? std::string() : QopTrailer(Challenge.Qop, Challenge.Opaque);
    // Both 401 and 403 get Authorization; any other status, such as 407, gets Proxy-Authorization.
    const bool www = Challenge.Res == "401" || Challenge.Res == "403";
    // Via, Record-Route and Call-ID are copied from the challenge, and the Via keeps the
    // challenge's branch, so the retry carries the same top branch.
    return "MESSAGE sip:" + User + "@" + server + " SIP/2.0\r\n" + Challenge.Via + "From: " + Account.GetDisplayName() +
           "<sip:" + Account.GetUser() + "@" + server + ">;tag=" + Account.GetTag() + "\r\n" + "To: <sip:" + User +
           "@" + server + ">\r\n" + Challenge.RecordRoute + CSeqLine(Account, "MESSAGE") +
           "Call-ID: " + Challenge.CallID + "\r\n" + kAllowLine + "Contact: <" + Account.GetContact() + ">\r\n" +
           kMaxForwardsLine +
           CredentialsLine(www ? "Authorization" : "Proxy-Authorization", Account.GetUser(), Challenge.Realm,
                           Challenge.Nonce, "sip:" + User + "@" + server, response, trailer) +
           "Content-Type: text/plain\r\n" + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace quorel
