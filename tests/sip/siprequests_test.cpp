// REGISTER and MESSAGE texts, line by line in wire order.
#include <gtest/gtest.h>

#include <memory>

#include "sip/account.h"
#include "sip/md5.h"
#include "sip/sipmessage.h"
#include "sip/siprequests.h"

namespace quorel {
namespace {

class RequestsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        A = std::make_shared<TAccount>("", "example.org", "100", "secret", "");
        A->SetName("Alice");
        A->SetLocalIP("192.168.1.5");
        A->SetLocalPort(5075);
        A->SetBranch("z9hG4bK0123456789");
        A->SetTag("TAG123456");
        A->SetCallID("CALLID");
        A->SetLocalSeqNum(7);
    }

    void Challenge(const std::string& Res, const std::string& Qop, const std::string& Opaque)
    {
        A->SetRes(Res);
        A->SetRealm("quorel.test");
        A->SetNonce("abc123");
        A->SetQop(Qop);
        A->SetOpaque(Opaque);
    }

    std::string Response(const std::string& Qop, const std::string& CNonce)
    {
        return DigestResponse("REGISTER", "", "example.org", "100", "quorel.test", "secret", Qop, "abc123",
                              CNonce, "");
    }

    static constexpr const char* kHead =
        "REGISTER sip:example.org SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 192.168.1.5:5075;rport;branch=z9hG4bK0123456789\r\n"
        "From: \"Alice\" <sip:100@example.org>;tag=TAG123456\r\n"
        "To: \"Alice\" <sip:100@example.org>\r\n"
        "Call-ID: CALLID\r\n";
    static constexpr const char* kContact = "Contact: <sip:100@192.168.1.5:5075>;expires=3600;q=0.90\r\n";
    static constexpr const char* kAllow = "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, INFO, MESSAGE\r\n";

    std::shared_ptr<TAccount> A;
};

TEST_F(RequestsTest, RegisterCarriesContactExpiryUserAgentAndExpires)
{
    EXPECT_EQ(BuildRegisterRequest(*A), std::string(kHead) + "CSeq: 7 REGISTER\r\n" + kContact +
                                            "User-Agent: Kelmar 2.99\r\n" + kAllow +
                                            "Max-Forwards: 70\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(RequestsTest, UnregisterUsesWildcardContactAndNoUserAgent)
{
    A->SetName("");
    const std::string text = BuildUnregisterRequest(*A);
    EXPECT_NE(text.find("From: <sip:100@example.org>;tag=TAG123456\r\n"), std::string::npos);
    EXPECT_NE(text.find("CSeq: 7 REGISTER\r\nContact: *\r\n"), std::string::npos);
    EXPECT_NE(text.find("Expires: 0\r\nContent-Length: 0\r\n\r\n"), std::string::npos);
    EXPECT_EQ(text.find("User-Agent"), std::string::npos);
}

TEST_F(RequestsTest, AuthRegisterWithQopAndHeldOpaqueSendsItAsCnonce)
{
    Challenge("401", "auth", "OPQ");
    const std::string cred = "Authorization: Digest username=\"100\",realm=\"quorel.test\",nonce=\"abc123\","
                             "uri=\"sip:example.org\",response=\"" + Response("auth", "OPQ") +
                             "\",qop=auth,cnonce=\"OPQ\",nc=00000001,opaque=\"OPQ\",algorithm=MD5\r\n";
    EXPECT_EQ(BuildAuthRegisterRequest(*A),
              std::string(kHead) + "User-Agent: Kelmar 2.99\r\nCSeq: 7 REGISTER\r\n" + kContact + cred + kAllow +
                  "Max-Forwards: 70\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(RequestsTest, AuthRegisterMakesAndKeepsACnonceWhenNoOpaqueIsHeld)
{
    Challenge("407", "auth", "");
    const std::string first = BuildAuthRegisterRequest(*A);
    const std::string cnonce = A->GetOpaque();
    ASSERT_EQ(cnonce.size(), 32u);
    EXPECT_NE(first.find("Proxy-Authorization: Digest "), std::string::npos);
    EXPECT_NE(first.find("\",cnonce=\"" + cnonce + "\",nc=00000001,qop=auth,algorithm=MD5\r\n"), std::string::npos);
    EXPECT_NE(first.find("response=\"" + Response("auth", cnonce) + "\""), std::string::npos);
    const std::string second = BuildAuthRegisterRequest(*A);
    EXPECT_NE(second.find(",qop=auth,cnonce=\"" + cnonce + "\",nc=00000001,opaque=\"" + cnonce + "\""),
              std::string::npos);
}

TEST_F(RequestsTest, AuthRegisterWithoutQopSendsEmptyOpaque)
{
    Challenge("401", "", "server-opaque");
    const std::string text = BuildAuthRegisterRequest(*A);
    EXPECT_NE(text.find("response=\"" + Response("", "") + "\",opaque=\"\",algorithm=MD5\r\n"), std::string::npos);
}

TEST_F(RequestsTest, AuthUnregisterQuotesQopAndDropsAllow)
{
    Challenge("401", "auth", "OPQ");
    const std::string text = BuildAuthUnregisterRequest(*A);
    EXPECT_NE(text.find("CSeq: 7 REGISTER\r\nContact: *\r\nAuthorization: Digest "), std::string::npos);
    EXPECT_NE(text.find(",qop=\"auth\",cnonce=\"OPQ\",nc=00000001,opaque=\"OPQ\",algorithm=MD5\r\n"
                        "Max-Forwards: 70\r\nExpires: 0\r\nContent-Length: 0\r\n\r\n"),
              std::string::npos);
    EXPECT_EQ(text.find("Allow:"), std::string::npos);
    EXPECT_EQ(text.find("User-Agent"), std::string::npos);
}

TEST_F(RequestsTest, MessageBodyLosesOneFinalLineEnd)
{
    const std::pair<const char*, const char*> cases[] = {
        {"hello\r\n\r\n", "hello\r\n"}, {"hello", "hello"}, {"\r\n", ""}, {"", ""}};
    for (const auto& [text, body] : cases) {
        const std::string msg = BuildMessageRequest(*A, "200", text);
        const std::string tail = "Content-Type: text/plain\r\nContent-Length: " + std::to_string(strlen(body)) +
                                 "\r\n\r\n" + body;
        EXPECT_EQ(msg.substr(msg.size() - tail.size()), tail) << text;
    }
}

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

TEST_F(RequestsTest, AuthMessageRepeatsTheFirstTransactionWithCredentials)
{
    const std::string firstText = BuildMessageRequest(*A, "200", "hi");
    const TSipMessage first(firstText);
    A->SetIMText("hi");
    A->SetLocalSeqNum(8);
    const TSipMessage challenge("SIP/2.0 407 Proxy Authentication Required\r\n" + first.Via +
                                "To: <sip:200@example.org>;tag=x\r\nCall-ID: " + first.CallID +
                                "\r\nCSeq: 7 MESSAGE\r\nProxy-Authenticate: Digest realm=\"quorel.test\","
                                "nonce=\"n1\",qop=\"auth\"\r\n\r\n");
    const std::string text = BuildAuthMessageRequest(challenge, *A, "200");
    const TSipMessage retry(text);
    EXPECT_EQ(retry.CallID, first.CallID);
    EXPECT_EQ(retry.Via, first.Via);
    EXPECT_EQ(retry.CSeq, "8");
    size_t callIds = 0;
    for (size_t p = text.find("Call-ID:"); p != std::string::npos; p = text.find("Call-ID:", p + 1))
        ++callIds;
    EXPECT_EQ(callIds, 1u);
    EXPECT_NE(text.find("Proxy-Authorization: Digest username=\"100\",realm=\"quorel.test\",nonce=\"n1\","
                        "uri=\"sip:200@example.org\""),
              std::string::npos);
    EXPECT_NE(text.find(",qop=\"auth\",cnonce=\"\",nc=00000001,opaque=\"\",algorithm=MD5\r\n"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 4), "\r\nhi");
}

}  // namespace
}  // namespace quorel
