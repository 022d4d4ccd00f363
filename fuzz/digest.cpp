// Arbitrary digest challenges: header lines of a 401 or 407 answer (WWW-Authenticate,
// Proxy-Authenticate and whatever else the input writes), parsed, then answered with the
// credentials line a request would carry. Whatever the challenge holds, that line must
// stay one header line: no line break, no NUL, no quote the challenge smuggled in.
//
// Input: byte 0 picks the status line and the request answered; the rest are the header
// lines.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sip/md5.h"
#include "sip/sipmessage.h"

namespace {

bool IsHex32(const std::string& Text)
{
    return Text.size() == 32 && Text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The line as CredentialsLine writes it has exactly this many quotes: five values, plus
// two for each of qop, cnonce and opaque in the trailer.
constexpr size_t kQuotesWithoutQop = 10;
constexpr size_t kQuotesWithQop = 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    using namespace quorel;
    if (Size < 1)
        return 0;
    const bool proxy = Data[0] & 1;
    const char* method = (Data[0] & 2) ? "INVITE" : "REGISTER";
    std::string text = proxy ? "SIP/2.0 407 Proxy Authentication Required\r\n" : "SIP/2.0 401 Unauthorized\r\n";
    text.append(reinterpret_cast<const char*>(Data + 1), Size - 1);
    const TSipMessage challenge(text);

    const std::string uri = "sip:200@127.0.0.1";
    const std::string cnonce = challenge.Qop.empty() ? std::string() : std::string(32, 'c');
    const std::string response = DigestResponseForUri(method, uri, "alice", challenge.Realm, "secret", challenge.Qop,
                                                      challenge.Nonce, cnonce, "body");
    if (!IsHex32(response))
        __builtin_trap();
    const std::string trailer = challenge.Qop.empty() ? std::string() : QopTrailer(challenge.Qop, cnonce);
    const std::string line = CredentialsLine(proxy ? "Proxy-Authorization" : "Authorization", "alice", challenge.Realm,
                                             challenge.Nonce, uri, response, trailer);
    const std::string_view head(line.data(), line.size() - 2);
    if (!line.ends_with("\r\n") || head.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        __builtin_trap();
    const size_t quotes = size_t(std::count(line.begin(), line.end(), '"'));
    if (quotes != (challenge.Qop.empty() ? kQuotesWithoutQop : kQuotesWithQop))
        __builtin_trap();
    return 0;
}
