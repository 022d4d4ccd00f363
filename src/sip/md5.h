// Digest authentication (RFC 2617 with MD5): the hex digest of a text, the request-digest
// and the credentials header line that every request sent with credentials carries.
// Pure functions, callable from any thread.
#pragma once

#include <string>

namespace quorel {

// MD5 of Text's bytes as 32 lower-case hexadecimal digits.
std::string MD5Hex(const std::string& Text);

// The request-digest: the qop form when Qop is not empty, else the RFC 2069 form.
// The digest URI is "sip:" + User + "@" + Host, or "sip:" + Host when User is empty;
// Body enters only for qop "auth-int".
std::string DigestResponse(const std::string& Method, const std::string& User, const std::string& Host,
                           const std::string& Username, const std::string& Realm, const std::string& Password,
                           const std::string& Qop, const std::string& Nonce, const std::string& CNonce,
                           const std::string& Body);

// The same request-digest over a digest URI given whole. A server checks the response against
// the uri it finds in the credentials line, so requests whose uri is not user@server (a number
// dialled with its own domain) must hash exactly that uri.
std::string DigestResponseForUri(const std::string& Method, const std::string& Uri, const std::string& Username,
                                 const std::string& Realm, const std::string& Password, const std::string& Qop,
                                 const std::string& Nonce, const std::string& CNonce, const std::string& Body);

// One credentials header line, CR LF included:
// HeaderName ": Digest username=..,realm=..,nonce=..,uri=..,response=.." Trailer ",algorithm=MD5"
std::string CredentialsLine(const std::string& HeaderName, const std::string& Username, const std::string& Realm,
                            const std::string& Nonce, const std::string& Uri, const std::string& Response,
                            const std::string& Trailer);

// Value in double quotes, as digest parameters are written.
std::string Quoted(const std::string& Value);

// The Trailer of a request that reuses a client nonce: ",qop=..,cnonce=..,nc=00000001,opaque=..",
// every value quoted and CNonce sent as the opaque value too.
std::string QopTrailer(const std::string& Qop, const std::string& CNonce);

// A fresh client nonce: MD5Hex of a new Call-ID.
std::string NewCNonce();

}  // namespace quorel
