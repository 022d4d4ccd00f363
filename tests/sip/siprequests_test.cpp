// REGISTER and MESSAGE texts, byte for byte in wire order. Only the values drawn fresh
// for each request (branch and Call-ID of a MESSAGE, a client nonce the builder makes)
// are taken from the text and substituted; every digest is computed here from the
// RFC 2617 formulas with OpenSSL's MD5.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <functional>
#include <memory>
#include <regex>

#include "sip/account.h"
#include "sip/sipmessage.h"
#include "sip/siprequests.h"

namespace quorel {
namespace {

// Lowercase hex of the MD5 of Text, two characters per byte with the high nibble first, so a byte
// 0xa5 becomes "a5". The 16-byte MD5 digest gives 32 characters, the form that both the Digest
// response and the client-nonce check expect.
std::string ReferenceMD5(const std::string& Text)
{
    // Sized for the largest digest OpenSSL supports; EVP_Digest writes the actual length, 16 for
    // MD5, into size, which bounds the loop below.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(Text.data(), Text.size(), digest, &size, EVP_md5(), nullptr);
    static const char* const kHex = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

// RFC 2617 section 3.2.2.1: request-digest with qop, or the RFC 2069 form without.
std::string ReferenceDigest(const std::string& Method, const std::string& Uri, const std::string& Realm,
                            const std::string& Nonce, const std::string& Qop, const std::string& CNonce)
{
    // HA1 hashes user "100" and password "secret", the values the fixture gives the account, so
    // this digest and the builder's agree only if the builder uses those credentials.
    const std::string ha1 = ReferenceMD5("100:" + Realm + ":secret");
    const std::string ha2 = ReferenceMD5(Method + ":" + Uri);
    // Without qop this is the RFC 2069 form, MD5(HA1:nonce:HA2), with no nonce count or client
    // nonce.
    if (Qop.empty())
        return ReferenceMD5(ha1 + ":" + Nonce + ":" + ha2);
    // The nonce count is fixed at 00000001, matching the nc=00000001 that every expected
    // credentials line carries.
    return ReferenceMD5(ha1 + ":" + Nonce + ":00000001:" + CNonce + ":" + Qop + ":" + ha2);
}

// Pins the reference helpers to a published result, so a mismatch in the request tests points at
// the builders rather than at ReferenceMD5 or the formula.
TEST(ReferenceDigest, ReproducesTheRfc2617Example)
{
    // The worked example of RFC 2617 section 3.5, with its own user and password.
    const std::string ha1 = ReferenceMD5("Mufasa:testrealm@host.com:Circle Of Life");
    const std::string ha2 = ReferenceMD5("GET:/dir/index.html");
    EXPECT_EQ(ReferenceMD5(ha1 + ":dcd98b7102dd2f0e8b11d0f600bfb0c093:00000001:0a4f113b:auth:" + ha2),
              "6629fae49393a05397450978507c4ef1");
}

// Replaces every occurrence of Key in Text.
std::string Substitute(std::string Text, const std::string& Key, const std::string& Value)
{
    // The search resumes after the inserted Value, so a Value that contains Key is not replaced
    // again and the loop ends: Key "{X}" and Value "a{X}" turn "{X}{X}" into "a{X}a{X}".
    for (size_t p = Text.find(Key); p != std::string::npos; p = Text.find(Key, p + Value.size()))
        Text.replace(p, Key.size(), Value);
    return Text;
}

// The first group of Pattern in Text, or "" when it does not occur.
std::string Capture(const std::string& Text, const char* Pattern)
{
    std::smatch m;
    // Pattern must have a capture group; m[1] is read only after a match, so a text without the
    // pattern yields "", which the callers' ASSERT_FALSE checks catch.
    return std::regex_search(Text, m, std::regex(Pattern)) ? m[1].str() : std::string();
}

// One account whose per-request values (branch, tag, Call-ID, sequence number) are all set, so
// that REGISTER text is fully predictable.
class RequestsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // "100" and "secret" are the user and password that ReferenceDigest hashes; "example.org"
        // appears as the Request-URI and the From/To host.
        A = std::make_shared<TAccount>("", "example.org", "100", "secret", "");
        A->SetName("Alice");
        A->SetLocalIP("192.168.1.5");
        A->SetLocalPort(5075);
        // The fixed branch, tag and Call-ID keep REGISTER lines constant; each MESSAGE gets a
        // branch and Call-ID of its own, which is why the MESSAGE tests capture them from the
        // text.
        A->SetBranch("z9hG4bK0123456789");
        A->SetTag("TAG123456");
        A->SetCallID("CALLID");
        // Becomes the CSeq number; every expected REGISTER carries "CSeq: 7 REGISTER".
        A->SetLocalSeqNum(7);
    }

    // Stores a challenge as the response parser would. Res is the status that picks Authorization
    // (401) or Proxy-Authorization (403, 407), and the fixed realm and nonce appear in every
    // expected credentials line.
    void Challenge(const std::string& Res, const std::string& Qop, const std::string& Opaque)
    {
        A->SetRes(Res);
        A->SetRealm("quorel.test");
        A->SetNonce("abc123");
        A->SetQop(Qop);
        // The opaque field also holds the client nonce: after a build with qop, the account's
        // opaque is what went out as cnonce, and the loop reads it back through GetOpaque.
        A->SetOpaque(Opaque);
    }

    std::shared_ptr<TAccount> A;
};

// Lines shared by the REGISTER requests of the account above.
constexpr const char* kRegisterHead =
    "REGISTER sip:example.org SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.168.1.5:5075;rport;branch=z9hG4bK0123456789\r\n"
    "From: \"Alice\" <sip:100@example.org>;tag=TAG123456\r\n"
    "To: \"Alice\" <sip:100@example.org>\r\n"
    "Call-ID: CALLID\r\n";

// One REGISTER case: the stored challenge, the builder, the un-register scope and the expected
// text after kRegisterHead.
struct TRegisterCase {
    const char* Name;
    const char* Res;  // stored challenge: status, qop, opaque; Res "" means none stored
    const char* Qop;
    const char* Opaque;
    // Compared by address in the test loop to tell apart the register builder, which makes or
    // keeps a client nonce, from the un-register builders.
    std::string (*Build)(ISipAccount&);
    // usAllBindings turns the Contact into the wildcard "*"; with usOwnBinding the un-register
    // sends this phone's own contact with expires=0.
    TUnregisterScope Scope;  // of the account
    // The request after the head; {RESPONSE} stands for the digest computed with the
    // client nonce {CNONCE}, which is the opaque value held after building.
    const char* Rest;
};

// Line order differs per builder. The plain REGISTER puts CSeq first, the authenticated REGISTER
// puts User-Agent first, the un-register forms send no User-Agent, and the authenticated
// un-register also drops Allow and quotes qop as "auth".
const TRegisterCase kRegisterCases[] = {
    {"first", "", "", "", BuildRegisterRequest, usOwnBinding,
     "CSeq: 7 REGISTER\r\n"
     "Contact: <sip:100@192.168.1.5:5075>;expires=3600;q=0.90\r\n"
     "User-Agent: Kelmar 2.99\r\n"
     "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, INFO, MESSAGE\r\n"
     "Max-Forwards: 70\r\n"
     "Expires: 3600\r\n"
     "Content-Length: 0\r\n\r\n"},
    {"credentials, qop, client nonce made", "401", "auth", "", BuildAuthRegisterRequest, usOwnBinding,
     "User-Agent: Kelmar 2.99\r\n"
     "CSeq: 7 REGISTER\r\n"
     "Contact: <sip:100@192.168.1.5:5075>;expires=3600;q=0.90\r\n"
     "Authorization: Digest username=\"100\",realm=\"quorel.test\",nonce=\"abc123\",uri=\"sip:example.org\","
     "response=\"{RESPONSE}\",cnonce=\"{CNONCE}\",nc=00000001,qop=auth,algorithm=MD5\r\n"
     "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, INFO, MESSAGE\r\n"
     "Max-Forwards: 70\r\n"
     "Expires: 3600\r\n"
     "Content-Length: 0\r\n\r\n"},
    // A refresh with the client nonce kept from the first request with credentials.
    {"refresh, qop, client nonce held", "401", "auth", "OPQ", BuildAuthRegisterRequest, usOwnBinding,
     "User-Agent: Kelmar 2.99\r\n"
     "CSeq: 7 REGISTER\r\n"
     "Contact: <sip:100@192.168.1.5:5075>;expires=3600;q=0.90\r\n"
     "Authorization: Digest username=\"100\",realm=\"quorel.test\",nonce=\"abc123\",uri=\"sip:example.org\","
     "response=\"{RESPONSE}\",qop=auth,cnonce=\"OPQ\",nc=00000001,opaque=\"OPQ\",algorithm=MD5\r\n"
     "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, INFO, MESSAGE\r\n"
     "Max-Forwards: 70\r\n"
     "Expires: 3600\r\n"
     "Content-Length: 0\r\n\r\n"},
    // Without qop the server's opaque is not sent back.
    {"credentials, no qop", "401", "", "server-opaque", BuildAuthRegisterRequest, usOwnBinding,
     "User-Agent: Kelmar 2.99\r\n"
     "CSeq: 7 REGISTER\r\n"
     "Contact: <sip:100@192.168.1.5:5075>;expires=3600;q=0.90\r\n"
     "Authorization: Digest username=\"100\",realm=\"quorel.test\",nonce=\"abc123\",uri=\"sip:example.org\","
     "response=\"{RESPONSE}\",opaque=\"\",algorithm=MD5\r\n"
     "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, INFO, MESSAGE\r\n"
     "Max-Forwards: 70\r\n"
     "Expires: 3600\r\n"
     "Content-Length: 0\r\n\r\n"},
    // An account's REGISTER answers anything but 401 as a proxy: a stored 403 too.
    {"credentials after 403", "403", "auth", "OPQ", BuildAuthRegisterRequest, usOwnBinding,
     "User-Agent: Kelmar 2.99\r\n"
     "CSeq: 7 REGISTER\r\n"
     "Contact: <sip:100@192.168.1.5:5075>;expires=3600;q=0.90\r\n"
     "Proxy-Authorization: Digest username=\"100\",realm=\"quorel.test\",nonce=\"abc123\",uri=\"sip:example.org\","
     "response=\"{RESPONSE}\",qop=auth,cnonce=\"OPQ\",nc=00000001,opaque=\"OPQ\",algorithm=MD5\r\n"
     "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, INFO, MESSAGE\r\n"
     "Max-Forwards: 70\r\n"
     "Expires: 3600\r\n"
     "Content-Length: 0\r\n\r\n"},
    // Un-registering removes only this phone's binding: the user's other phones stay.
    {"un-register", "", "", "", BuildUnregisterRequest, usOwnBinding,
     "CSeq: 7 REGISTER\r\n"
     "Contact: <sip:100@192.168.1.5:5075>;expires=0\r\n"
     "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, INFO, MESSAGE\r\n"
     "Max-Forwards: 70\r\n"
     "Expires: 0\r\n"
     "Content-Length: 0\r\n\r\n"},
    {"un-register with credentials, qop", "401", "auth", "OPQ", BuildAuthUnregisterRequest, usOwnBinding,
     "CSeq: 7 REGISTER\r\n"
     "Contact: <sip:100@192.168.1.5:5075>;expires=0\r\n"
     "Authorization: Digest username=\"100\",realm=\"quorel.test\",nonce=\"abc123\",uri=\"sip:example.org\","
     "response=\"{RESPONSE}\",qop=\"auth\",cnonce=\"OPQ\",nc=00000001,opaque=\"OPQ\",algorithm=MD5\r\n"
     "Max-Forwards: 70\r\n"
     "Expires: 0\r\n"
     "Content-Length: 0\r\n\r\n"},
    // The un-REGISTER makes no client nonce: an empty one is hashed and sent.
    {"un-register with credentials, qop, no client nonce", "407", "auth", "", BuildAuthUnregisterRequest, usOwnBinding,
     "CSeq: 7 REGISTER\r\n"
     "Contact: <sip:100@192.168.1.5:5075>;expires=0\r\n"
     "Proxy-Authorization: Digest username=\"100\",realm=\"quorel.test\",nonce=\"abc123\",uri=\"sip:example.org\","
     "response=\"{RESPONSE}\",qop=\"auth\",cnonce=\"\",nc=00000001,opaque=\"\",algorithm=MD5\r\n"
     "Max-Forwards: 70\r\n"
     "Expires: 0\r\n"
     "Content-Length: 0\r\n\r\n"},
    {"un-register with credentials, no qop", "401", "", "server-opaque", BuildAuthUnregisterRequest, usOwnBinding,
     "CSeq: 7 REGISTER\r\n"
     "Contact: <sip:100@192.168.1.5:5075>;expires=0\r\n"
     "Authorization: Digest username=\"100\",realm=\"quorel.test\",nonce=\"abc123\",uri=\"sip:example.org\","
     "response=\"{RESPONSE}\",opaque=\"\",algorithm=MD5\r\n"
     "Max-Forwards: 70\r\n"
     "Expires: 0\r\n"
     "Content-Length: 0\r\n\r\n"},
    {"un-register with credentials after 403", "403", "", "", BuildAuthUnregisterRequest, usOwnBinding,
     "CSeq: 7 REGISTER\r\n"
     "Contact: <sip:100@192.168.1.5:5075>;expires=0\r\n"
     "Proxy-Authorization: Digest username=\"100\",realm=\"quorel.test\",nonce=\"abc123\",uri=\"sip:example.org\","
     "response=\"{RESPONSE}\",opaque=\"\",algorithm=MD5\r\n"
     "Max-Forwards: 70\r\n"
     "Expires: 0\r\n"
     "Content-Length: 0\r\n\r\n"},
    // Clearing every binding of the user, as asked: the wildcard, also with credentials.
    {"un-register of all bindings", "", "", "", BuildUnregisterRequest, usAllBindings,
     "CSeq: 7 REGISTER\r\n"
     "Contact: *\r\n"
     "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, INFO, MESSAGE\r\n"
     "Max-Forwards: 70\r\n"
     "Expires: 0\r\n"
     "Content-Length: 0\r\n\r\n"},
    {"un-register of all bindings with credentials", "401", "auth", "OPQ", BuildAuthUnregisterRequest, usAllBindings,
     "CSeq: 7 REGISTER\r\n"
     "Contact: *\r\n"
     "Authorization: Digest username=\"100\",realm=\"quorel.test\",nonce=\"abc123\",uri=\"sip:example.org\","
     "response=\"{RESPONSE}\",qop=\"auth\",cnonce=\"OPQ\",nc=00000001,opaque=\"OPQ\",algorithm=MD5\r\n"
     "Max-Forwards: 70\r\n"
     "Expires: 0\r\n"
     "Content-Length: 0\r\n\r\n"},
};

// Each case starts from a fresh account, adds a challenge only when Res is non-empty, builds, then
// checks both the client nonce left on the account and the exact text.
TEST_F(RequestsTest, RegisterRequestsAreExactInWireOrder)
{
    for (const TRegisterCase& c : kRegisterCases) {
        SCOPED_TRACE(c.Name);
        // A Res of "" leaves no stored challenge, as for the first REGISTER and the plain
        // un-register.
        if (*c.Res)
            Challenge(c.Res, c.Qop, c.Opaque);
        A->SetUnregisterScope(c.Scope);
        const std::string text = c.Build(*A);
        // The client nonce the request hashed is the one the account holds afterwards,
        // so that a refresh sends the same again.
        const std::string cnonce = A->GetOpaque();
        // Only the authenticated REGISTER with qop and no held opaque makes a new client nonce,
        // checked as 32 lowercase hex characters. In every other case the opaque must stay as the
        // challenge set it, so "OPQ" stays "OPQ" and "" stays "".
        if (std::string(c.Qop) == "auth" && !*c.Opaque && c.Build == BuildAuthRegisterRequest)
            EXPECT_TRUE(std::regex_match(cnonce, std::regex("[0-9a-f]{32}"))) << cnonce;
        else
            EXPECT_EQ(cnonce, c.Opaque);
        // The un-register builders hash the held opaque, possibly empty, as the client nonce; the
        // register builder hashes what it left on the account. Without qop, ReferenceDigest
        // ignores the client nonce.
        const std::string response = ReferenceDigest("REGISTER", "sip:example.org", "quorel.test", "abc123", c.Qop,
                                                     c.Build == BuildAuthRegisterRequest ? cnonce : c.Opaque);
        // {RESPONSE} is replaced first; a hex digest cannot contain "{CNONCE}", so the second pass
        // touches only the cnonce placeholder, which occurs only in the case that makes a fresh
        // nonce.
        EXPECT_EQ(text, kRegisterHead + Substitute(Substitute(c.Rest, "{RESPONSE}", response), "{CNONCE}", cnonce));
        // Resets the account so that the next case's challenge, scope and opaque do not inherit
        // this one's.
        SetUp();
    }
}

// With an empty name, From and To hold only the bracketed URI, with no quoted display name or
// space; only the text before Call-ID is compared.
TEST_F(RequestsTest, AccountWithoutNameWritesTheUriRightAfterTheHeaderName)
{
    A->SetName("");
    const std::string text = BuildUnregisterRequest(*A);
    EXPECT_EQ(text.substr(0, text.find("Call-ID:")),
              "REGISTER sip:example.org SIP/2.0\r\n"
              "Via: SIP/2.0/UDP 192.168.1.5:5075;rport;branch=z9hG4bK0123456789\r\n"
              "From: <sip:100@example.org>;tag=TAG123456\r\n"
              "To: <sip:100@example.org>\r\n");
}

TEST_F(RequestsTest, MessageIsExactInWireOrder)
{
    // The body "hello\r\n" loses its final line end, giving Content-Length 5.
    const std::string text = BuildMessageRequest(*A, "200", "hello\r\n");
    // Branch and Call-ID are new for each MESSAGE, so they are read from the text and spliced into
    // the expectation; the branch pattern stops at CR or ';'.
    const std::string branch = Capture(text, "branch=(z9hG4bK[^\\r;]+)\\r\\n");
    const std::string callId = Capture(text, "\\r\\nCall-ID: ([^\\r]+)\\r\\n");
    // Stops the test when either value is missing, so the exact comparison below never runs
    // against a text without them.
    ASSERT_FALSE(branch.empty());
    ASSERT_FALSE(callId.empty());
    // Unlike REGISTER, To has no display name here, and Content-Type comes just before
    // Content-Length.
    EXPECT_EQ(text,
              "MESSAGE sip:200@example.org SIP/2.0\r\n"
              "Via: SIP/2.0/UDP 192.168.1.5:5075;rport;branch=" +
                  branch +
                  "\r\n"
                  "From: \"Alice\" <sip:100@example.org>;tag=TAG123456\r\n"
                  "To: <sip:200@example.org>\r\n"
                  "Call-ID: " +
                  callId +
                  "\r\n"
                  "CSeq: 7 MESSAGE\r\n"
                  "Contact: <sip:100@192.168.1.5:5075>\r\n"
                  "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, INFO, MESSAGE\r\n"
                  "Max-Forwards: 70\r\n"
                  "Content-Type: text/plain\r\n"
                  "Content-Length: 5\r\n"
                  "\r\n"
                  "hello");
}

// Exactly one trailing CRLF is dropped: "hello\r\n\r\n" keeps one, "\r\n" becomes empty, and a
// body without a line end goes out as given. Content-Length counts the body after trimming.
TEST_F(RequestsTest, MessageBodyLosesOneFinalLineEnd)
{
    const std::pair<const char*, const char*> cases[] = {
        {"hello\r\n\r\n", "hello\r\n"}, {"hello", "hello"}, {"\r\n", ""}, {"", ""}};
    for (const auto& [text, body] : cases) {
        const std::string msg = BuildMessageRequest(*A, "200", text);
        // Only the tail from Content-Type to the end is compared, which leaves out the lines
        // carrying a fresh branch and Call-ID.
        const std::string tail =
            "Content-Type: text/plain\r\nContent-Length: " + std::to_string(strlen(body)) + "\r\n\r\n" + body;
        EXPECT_EQ(msg.substr(msg.size() - tail.size()), tail) << text;
    }
}

// Two MESSAGEs from one account get different Call-IDs and Vias but share the account's From tag;
// the fields are checked after parsing through TSipMessage.
TEST_F(RequestsTest, EveryMessageIsANewTransactionWithTheAccountTag)
{
    const TSipMessage first(BuildMessageRequest(*A, "200", "hi"));
    const TSipMessage second(BuildMessageRequest(*A, "200", "hi"));
    EXPECT_EQ(first.RequestURI, "sip:200@example.org");
    EXPECT_NE(first.CallID, second.CallID);
    EXPECT_NE(first.Via, second.Via);
    EXPECT_EQ(first.FromTag, "TAG123456");
    EXPECT_EQ(first.FromTag, second.FromTag);
    EXPECT_EQ(first.Method, "MESSAGE");
}

// The retry repeats the first transaction's Via and Call-ID, keeps the route the
// challenge recorded, and hashes its own Request-URI with the challenge's values.
TEST_F(RequestsTest, MessageRetryAfterAChallengeIsExact)
{
    // The first transaction; its Via and Call-ID are what the challenge echoes and the retry must
    // repeat.
    const std::string firstText = BuildMessageRequest(*A, "200", "hi");
    const TSipMessage first(firstText);
    const std::string firstVia = "Via: " + Capture(firstText, "\\r\\nVia: ([^\\r]+)\\r\\n") + "\r\n";
    // The retry body comes from the account's stored IM text, not from an argument; its final line
    // end is dropped, giving "hi" with Content-Length 2.
    A->SetIMText("hi\r\n");
    // The retry carries CSeq 8 although the challenge names CSeq 7, so the sequence number comes
    // from the account.
    A->SetLocalSeqNum(8);
    struct Case {
        const char* Status;
        const char* ChallengeHeader;
        const char* Qop;  // as the challenge offers it
        const char* Opaque;
        const char* Header;   // of the credentials line sent
        const char* Trailer;  // after the response value
    } cases[] = {
        {"407 Proxy Authentication Required", "Proxy-Authenticate", "auth", "op9", "Proxy-Authorization",
         ",qop=\"auth\",cnonce=\"op9\",nc=00000001,opaque=\"op9\""},
        {"401 Unauthorized", "WWW-Authenticate", "auth", "", "Authorization",
         ",qop=\"auth\",cnonce=\"\",nc=00000001,opaque=\"\""},
        {"401 Unauthorized", "WWW-Authenticate", "", "op9", "Authorization", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Status) + " qop=" + c.Qop);
        // The challenge echoes the first Via, Call-ID and CSeq and adds a Record-Route and a To
        // tag; the retry keeps the route but sends To without the tag.
        std::string challengeText = std::string("SIP/2.0 ") + c.Status + "\r\n" + firstVia +
                                    "Record-Route: <sip:10.0.0.9;lr>\r\n"
                                    "From: \"Alice\" <sip:100@example.org>;tag=TAG123456\r\n"
                                    "To: <sip:200@example.org>;tag=x\r\n"
                                    "Call-ID: " +
                                    first.CallID +
                                    "\r\n"
                                    "CSeq: 7 MESSAGE\r\n" +
                                    c.ChallengeHeader + ": Digest realm=\"quorel.test\",nonce=\"n1\"";
        // qop and opaque go into the challenge only when the case has them.
        if (*c.Qop)
            challengeText += std::string(",qop=\"") + c.Qop + "\"";
        if (*c.Opaque)
            challengeText += std::string(",opaque=\"") + c.Opaque + "\"";
        challengeText += "\r\nContent-Length: 0\r\n\r\n";
        const TSipMessage challenge(challengeText);
        // The client nonce hashed is the challenge's opaque, or "" when it has none. In the third
        // case there is no qop, so the RFC 2069 form applies and the opaque is not sent back.
        const std::string response =
            ReferenceDigest("MESSAGE", "sip:200@example.org", "quorel.test", "n1", c.Qop, c.Opaque);
        // Retry order: Via, From, To, Record-Route, CSeq, Call-ID, Allow, Contact, Max-Forwards,
        // credentials, then the content headers. A 407 is answered with Proxy-Authorization and a
        // 401 with Authorization.
        EXPECT_EQ(BuildAuthMessageRequest(challenge, *A, "200"),
                  "MESSAGE sip:200@example.org SIP/2.0\r\n" + firstVia +
                      "From: \"Alice\" <sip:100@example.org>;tag=TAG123456\r\n"
                      "To: <sip:200@example.org>\r\n"
                      "Record-Route: <sip:10.0.0.9;lr>\r\n"
                      "CSeq: 8 MESSAGE\r\n"
                      "Call-ID: " +
                      first.CallID +
                      "\r\n"
                      "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, INFO, MESSAGE\r\n"
                      "Contact: <sip:100@192.168.1.5:5075>\r\n"
                      "Max-Forwards: 70\r\n" +
                      c.Header +
                      ": Digest username=\"100\",realm=\"quorel.test\",nonce=\"n1\","
                      "uri=\"sip:200@example.org\",response=\"" +
                      response + "\"" + c.Trailer +
                      ",algorithm=MD5\r\n"
                      "Content-Type: text/plain\r\n"
                      "Content-Length: 2\r\n"
                      "\r\n"
                      "hi");
    }
}

}  // namespace
}  // namespace quorel
