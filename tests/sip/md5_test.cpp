// MD5 text digest and the digest-authentication response.
#include <gtest/gtest.h>

#include "sip/md5.h"

namespace quorel {
namespace {

// The empty input is included, so a digest over no bytes is checked too.
TEST(MD5Hex, ReproducesRfc1321Vectors)
{
    const std::pair<const char*, const char*> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [text, digest] : cases)
        EXPECT_EQ(MD5Hex(text), digest) << text;
}

TEST(DigestResponse, FollowsTheQopForms)
{
    // Expected values computed independently from the RFC 2617 formulas.
    struct Case {
        const char* method;
        const char* user;
        const char* qop;
        const char* body;
        const char* expected;
    } cases[] = {
        {"REGISTER", "", "", "", "d948c0a6690c6401f3f832c718738aad"},  // RFC 2069 form
        {"REGISTER", "", "auth", "", "79f4a3ebf22261da481a302322f98db7"},
        {"INVITE", "200", "auth-int", "v=0\r\n", "9290e87023af0d2f97c66c72945e388a"},
        {"INVITE", "200", "auth-int", "", "887d59af42da14501a34fbd0516467aa"},  // MD5 of no bytes
    };
    // Only the method, second argument, qop and body vary; the other six arguments stay fixed, so
    // each difference in expected value comes from the qop form. With an empty qop the RFC 2069
    // form leaves the client nonce out. With auth-int the body is hashed in, so an empty body
    // still adds the MD5 of no bytes and changes the result.
    for (const Case& c : cases)
        EXPECT_EQ(DigestResponse(c.method, c.user, "example.org", "alice", "quorel.test", "secret", c.qop, "abc123",
                                 "0a4f113b", c.body),
                  c.expected)
            << c.method << " qop=" << c.qop;
}

TEST(DigestResponse, OtherQopValuesHashLikeAuthButEnterVerbatim)
{
    const std::string auth = DigestResponse("REGISTER", "", "h", "u", "r", "p", "auth", "n", "c", "body");
    const std::string other = DigestResponse("REGISTER", "", "h", "u", "r", "p", "x-auth", "n", "c", "body");
    // The qop text itself enters the hash, so "x-auth" gives a different response from "auth" for
    // the same inputs.
    EXPECT_NE(auth, other);
    // Under auth the body is not hashed: changing it leaves the response unchanged.
    EXPECT_EQ(auth, DigestResponse("REGISTER", "", "h", "u", "r", "p", "auth", "n", "c", "other body"));
}

TEST(CredentialsLine, IsOneLineInFixedOrder)
{
    // Fields appear in a fixed order, separated by commas with no spaces. The seventh argument is
    // inserted verbatim after response and carries its own leading comma. algorithm=MD5 comes
    // last, and CRLF ends the line.
    EXPECT_EQ(CredentialsLine("Authorization", "alice", "r", "n", "sip:h", "abc", ",opaque=\"\""),
              "Authorization: Digest username=\"alice\",realm=\"r\",nonce=\"n\",uri=\"sip:h\","
              "response=\"abc\",opaque=\"\",algorithm=MD5\r\n");
}

TEST(NewCNonce, Is32LowerCaseHexDigitsAndFresh)
{
    const std::string a = NewCNonce();
    EXPECT_EQ(a.size(), 32u);
    // Lower-case hex here, unlike the upper-case Call-IDs, tags and branches.
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, NewCNonce());
}

}  // namespace
}  // namespace quorel
