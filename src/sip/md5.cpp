// Digest authentication on OpenSSL's MD5.
#include "sip/md5.h"

#include <openssl/evp.h>

#include "base/error.h"
#include "base/text.h"
#include "sip/guids.h"

namespace quorel {

std::string MD5Hex(const std::string& Text)
{
    // EVP_MAX_MD_SIZE fits any digest; len comes back as MD5's 16 bytes, which become 32 hex
    // digits.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(Text.data(), Text.size(), digest, &len, EVP_md5(), nullptr) != 1)
        throw Error("MD5 failed");
    return HexEncode(digest, len);
}

std::string DigestResponse(const std::string& Method, const std::string& User, const std::string& Host,
                           const std::string& Username, const std::string& Realm, const std::string& Password,
                           const std::string& Qop, const std::string& Nonce, const std::string& CNonce,
                           const std::string& Body)
{
    const std::string uri = User.empty() ? "sip:" + Host : "sip:" + User + "@" + Host;
    return DigestResponseForUri(Method, uri, Username, Realm, Password, Qop, Nonce, CNonce, Body);
}

std::string DigestResponseForUri(const std::string& Method, const std::string& uri, const std::string& Username,
                                 const std::string& Realm, const std::string& Password, const std::string& Qop,
                                 const std::string& Nonce, const std::string& CNonce, const std::string& Body)
{
    // HA1 hashes username, realm and password; HA2 hashes method and uri, plus the body's own MD5
    // only for qop "auth-int".
    const std::string ha1 = MD5Hex(Username + ":" + Realm + ":" + Password);
    const std::string ha2 =
        Qop == "auth-int" ? MD5Hex(Method + ":" + uri + ":" + MD5Hex(Body)) : MD5Hex(Method + ":" + uri);
    // Without qop, the RFC 2069 form leaves out the nonce count and cnonce.
    if (Qop.empty())
        return MD5Hex(ha1 + ":" + Nonce + ":" + ha2);
    // The nonce count is fixed at 00000001, the same nc that QopTrailer writes into the header.
    return MD5Hex(ha1 + ":" + Nonce + ":00000001:" + CNonce + ":" + Qop + ":" + ha2);
}

std::string CredentialsLine(const std::string& HeaderName, const std::string& Username, const std::string& Realm,
                            const std::string& Nonce, const std::string& Uri, const std::string& Response,
                            const std::string& Trailer)
{
    // Trailer goes in verbatim between response and algorithm, so it has to begin with a comma, as
    // QopTrailer's output does; an empty Trailer gives the RFC 2069 line.
    return HeaderName + ": Digest username=\"" + Username + "\",realm=\"" + Realm + "\",nonce=\"" + Nonce +
           "\",uri=\"" + Uri + "\",response=\"" + Response + "\"" + Trailer + ",algorithm=MD5\r\n";
}

std::string Quoted(const std::string& Value)
{
    return "\"" + Value + "\"";
}

std::string QopTrailer(const std::string& Qop, const std::string& CNonce)
{
    return ",qop=" + Quoted(Qop) + ",cnonce=" + Quoted(CNonce) + ",nc=00000001,opaque=" + Quoted(CNonce);
}

std::string NewCNonce()
{
    // The client nonce is the 32-digit MD5 hex of a fresh random UUID string.
    return MD5Hex(NewCallID());
}

}  // namespace quorel
