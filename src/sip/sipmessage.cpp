// Line rules of the SIP message parser.
//
// One pass over the lines: each line is a view into Text and is dispatched on
// its first character, so a line costs one switch plus a prefix compare.
// Fields are assigned straight from views. The only other allocations are the
// route entries and the tails of repeated CSeq lines, which are gathered so
// that Method is built once at the end instead of by repeated prepending.
#include "sip/sipmessage.h"

#include "base/error.h"
#include "base/text.h"
#include "sip/headeraddress.h"

#include <algorithm>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorel {

namespace {

using sv = std::string_view;
constexpr size_t npos = sv::npos;

constexpr size_t kCapShort = 100;    // Call-ID, CSeq, tags
constexpr size_t kCapText = 1000;    // every other cut
constexpr size_t kCapBody = 100000;  // the body
constexpr size_t kCapRtpAddress = 20;
constexpr size_t kCapContactPort = 15;
constexpr size_t kCapRtpPortDigits = 10;

bool IsTrimmed(char c)
{
    return static_cast<unsigned char>(c) <= 32;
}

sv Trim(sv s)
{
    size_t b = 0, e = s.size();
    while (b < e && IsTrimmed(s[b]))
        ++b;
    while (e > b && IsTrimmed(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

// Up to n characters from 0-based position pos; nothing past the end.
sv From(sv s, size_t pos, size_t n = npos)
{
    return pos >= s.size() ? sv() : s.substr(pos, n);
}

// Position of needle in hay, npos when absent. The standard search walks
// byte by byte; jumping between candidates with memchr is much quicker.
size_t Find(sv hay, sv needle)
{
    if (needle.size() > hay.size())
        return npos;
    const char* const base = hay.data();
    const char* p = base;
    const char* const last = base + (hay.size() - needle.size());
    while (p <= last) {
        p = static_cast<const char*>(std::memchr(p, needle[0], static_cast<size_t>(last - p) + 1));
        if (!p)
            return npos;
        size_t i = 1;  // needles are a few characters: compare inline
        while (i < needle.size() && p[i] == needle[i])
            ++i;
        if (i == needle.size())
            return static_cast<size_t>(p - base);
        ++p;
    }
    return npos;
}

sv Before(sv s, size_t pos)
{
    return pos == npos ? s : s.substr(0, pos);
}

// A value that fits the field's buffer is copied in place; a longer one is
// built as a new string and moved in, which skips assign's reallocating path.
void Set(std::string& field, sv v)
{
    if (v.size() <= field.capacity())
        field.assign(v.data(), v.size());
    else
        field = std::string(v);
}

// First CR or LF in [p, end), or end.
const char* FindLineBreak(const char* p, const char* end)
{
#if defined(__SSE2__)
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    for (; end - p >= 16; p += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)));
        if (mask)
            return p + __builtin_ctz(static_cast<unsigned>(mask));
    }
#endif
    while (p < end && *p != '\r' && *p != '\n')
        ++p;
    return p;
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// A payload token as an integer: leading blanks, then a number as ParseInt32 reads it.
std::optional<int32_t> ToInt(sv s)
{
    while (!s.empty() && s.front() == ' ')
        s.remove_prefix(1);
    return ParseInt32(s);
}

}  // namespace

// The rules that need state across lines live in this small helper so the
// constructor reads as the order of steps.
struct TSipMessageParser {
    explicit TSipMessageParser(TSipMessage& AMessage) : M(AMessage) {}

    TSipMessage& M;
    // Last words of the CSeq lines: the first, then the later ones in order.
    sv FirstCSeqTail;
    std::vector<sv> MoreCSeqTails;
    std::vector<std::string> Routes;
    bool HaveRoutes = false;
    bool HaveRPort = false;
    bool HaveCSeq = false;

    void StartLine(sv line);
    void Dispatch(sv line);

    void Party(sv line, std::string& Addr, std::string& Tag, std::string& URI, std::string& User, std::string& Server,
               std::string& ServerName);
    void CSeqLine(sv line);
    void ViaLine(sv line);
    void ContactText(sv text);
    void RecordRouteLine(sv line);
    void MediaLine(sv line);
    void ChallengeLine(sv line);
    void Payload(sv token);
};

void TSipMessageParser::StartLine(sv line)
{
    size_t blank = line.find(' ');
    sv r = Trim(From(line, blank == npos ? 0 : blank, kCapText));
    size_t ver = Find(r, "SIP/2.0");
    if (ver != npos)
        Set(M.RequestURI, Trim(r.substr(0, ver)));

    size_t skip = 0;
    if (line.starts_with("INVITE "))
        skip = 11;  // "INVITE " and a four-character scheme
    else if (line.starts_with("MESSAGE "))
        skip = 12;
    if (skip) {
        sv u = Trim(From(line, skip, kCapText));
        size_t at = u.find('@');
        if (at != npos)
            Set(M.InviteUser, Trim(u.substr(0, at)));
    }
}

void TSipMessageParser::Dispatch(sv line)
{
    if (line.empty())
        return;
    // Header names in any case (RFC 3261 section 7.3.1), and the compact forms i, f, t, v
    // and m (section 7.3.3).
    switch (LowerAscii(line[0])) {
    case 's':
        if (StartsWithFolded(line, "sip/2.0")) {
            M.Res.append(From(line, 8, 3));
        } else if (StartsWithFolded(line, "signal=")) {
            Set(M.Signal, Trim(line.substr(7)));
        }
        break;
    case 'c':
        if (StartsWithFolded(line, "call-id:")) {
            Set(M.CallID, Trim(From(line, 8, kCapShort)));
        } else if (StartsWithFolded(line, "cseq:")) {
            CSeqLine(line);
        } else if (StartsWithFolded(line, "contact:")) {
            ContactText(line.substr(8));
        } else if (line[0] == 'c' && line.size() >= 2 && line[1] == '=') {
            size_t p = Find(line, "IP4");
            if (p != npos)
                Set(M.RtpAddress, Trim(From(line, p + 4, kCapRtpAddress)));
        }
        break;
    case 'i':
        if (StartsWithFolded(line, "i:"))
            Set(M.CallID, Trim(From(line, 2, kCapShort)));
        break;
    case 'f':
        if (StartsWithFolded(line, "from:") || StartsWithFolded(line, "f:"))
            Party(line, M.FromAddr, M.FromTag, M.FromURI, M.FromUser, M.FromServer, M.FromServerName);
        break;
    case 't':
        if (StartsWithFolded(line, "to:") || StartsWithFolded(line, "t:"))
            Party(line, M.ToAddr, M.ToTag, M.ToURI, M.ToUser, M.ToServer, M.ToServerName);
        break;
    case 'v':
        if (StartsWithFolded(line, "via:") || StartsWithFolded(line, "v:"))
            ViaLine(line);
        break;
    case 'm':
        if (StartsWithFolded(line, "m:"))
            ContactText(line.substr(2));
        else if (line.starts_with("m=audio"))
            MediaLine(line);
        break;
    case 'r':
        if (StartsWithFolded(line, "record-route:"))
            RecordRouteLine(line);
        break;
    case 'w':
        if (StartsWithFolded(line, "www-authenticate:"))
            ChallengeLine(line);
        break;
    case 'p':
        if (StartsWithFolded(line, "proxy-authenticate:"))
            ChallengeLine(line);
        break;
    default: break;
    }
}

void TSipMessageParser::Party(sv line, std::string& Addr, std::string& Tag, std::string& URI, std::string& User,
                              std::string& Server, std::string& ServerName)
{
    Set(Addr, line);
    // Both forms of the address: "Name" <URI>;params and URI;params (RFC 3261 section 20.10).
    const THeaderAddress address = ParseHeaderAddress(From(line, line.find(':') + 1, kCapText));
    if (const auto tag = HeaderParam(address.Params, "tag"))
        Set(Tag, tag->substr(0, kCapShort));
    if (!address.URI.empty())
        Set(URI, address.URI);
    if (const auto parts = SplitSipUri(address.URI)) {
        Set(User, parts->User);
        Set(Server, parts->Server);
        Set(ServerName, parts->ServerName);
    }
}

void TSipMessageParser::CSeqLine(sv line)
{
    size_t last = line.rfind(' ');
    sv tail = line.substr(last == npos ? 0 : last + 1);
    if (!HaveCSeq)
        FirstCSeqTail = tail;
    else
        MoreCSeqTails.push_back(tail);
    HaveCSeq = true;
    sv r = From(line, 5, kCapShort);
    while (!r.empty() && r[0] == ' ')
        r.remove_prefix(1);
    size_t blank = r.find(' ');
    Set(M.CSeq, blank == npos ? sv() : Trim(r.substr(0, blank)));
}

void TSipMessageParser::ViaLine(sv line)
{
    size_t need = M.Via.size() + line.size() + 2;
    if (need > M.Via.capacity())
        M.Via.reserve(std::max(need, 2 * M.Via.capacity()));
    M.Via.append(line).append("\r\n");
    // The first "rport=" of the accumulated Via text is the first one of the
    // first line that has one: no line holds a line break.
    if (!HaveRPort) {
        if (size_t p = Find(line, "rport="); p != npos) {
            HaveRPort = true;
            sv d = line.substr(p + 6);
            size_t n = 0;
            while (n < d.size() && IsDigit(d[n]))
                ++n;
            Set(M.RPort, d.substr(0, n));
        }
    }
    if (!M.ViaAddress.empty())
        return;
    size_t udp = Find(line, "/UDP");
    if (udp == npos) {
        Set(M.ViaAddress, line);
        return;
    }
    sv a = Trim(From(line, udp + 5, kCapText));
    a = Before(a, a.find(';'));
    M.ViaPort = "5060";
    if (size_t colon = a.find(':'); colon != npos) {
        Set(M.ViaPort, a.substr(colon + 1));
        a = a.substr(0, colon);
    }
    Set(M.ViaAddress, a);
}

void TSipMessageParser::ContactText(sv text)
{
    // The first entry's whole URI, its own parameters included: the far end may need
    // them back in the requests it gets there (RFC 3261 section 12.1.1).
    const sv c = ParseHeaderAddress(From(text, 0, kCapText)).URI;
    Set(M.Contact, c);
    size_t at = c.find('@');
    if (at == npos)
        return;
    sv server = c.substr(at + 1);
    server = server.substr(0, server.find_first_of(";?"));
    if (size_t colon = server.find(':'); colon != npos) {
        Set(M.ContactPort, From(server, colon + 1, kCapContactPort));
        server = server.substr(0, colon);
    }
    Set(M.ContactServer, server);
}

void TSipMessageParser::RecordRouteLine(sv line)
{
    HaveRoutes = true;
    // A comma inside a quoted name or a URI separates no entries.
    for (const sv entry : HeaderEntries(From(line, 13, kCapText)))
        Routes.emplace_back(entry);
}

void TSipMessageParser::MediaLine(sv line)
{
    sv r = Trim(From(line, 7, kCapText));
    size_t n = 0;
    while (n < r.size() && n < kCapRtpPortDigits && IsDigit(r[n]))
        ++n;
    M.RtpPort.append(r.substr(0, n));

    size_t avp = Find(line, "RTP/AVP");
    if (avp == npos)
        return;
    sv f = Trim(From(line, avp + 7, kCapText));
    // A blank ends a non-empty token; blanks met while the token is empty
    // belong to the next token.
    size_t start = 0;
    for (size_t i = 0; i < f.size(); ++i) {
        if (f[i] == ' ' && i > start) {
            Payload(f.substr(start, i - start));
            start = i + 1;
        }
    }
    if (start < f.size())
        Payload(f.substr(start));
}

void TSipMessageParser::Payload(sv token)
{
    if (token == "101")
        return;  // telephone-event, never an audio codec
    if (auto v = ToInt(token)) {
        if (M.FRtpMaps.empty())
            M.FRtpMaps.reserve(8);
        M.FRtpMaps.push_back(*v);
    }
}

void TSipMessageParser::ChallengeLine(sv line)
{
    struct Param {
        sv name;
        std::string TSipMessage::*field;
    };
    static constexpr Param kParams[] = {
        {"nonce=\"", &TSipMessage::Nonce},
        {"realm=\"", &TSipMessage::Realm},
        {"opaque=\"", &TSipMessage::Opaque},
        {"qop=\"", &TSipMessage::Qop},
    };
    for (const Param& p : kParams) {
        size_t at = Find(line, p.name);
        if (at == npos)
            continue;
        sv v = line.substr(at + p.name.size());
        (M.*p.field).append(Before(v, v.find('"')));
    }
    if (M.Qop == "auth,auth-int")
        M.Qop = "auth-int";
}

TSipMessage::TSipMessage(std::string_view AText) : Text(AText)
{
    TSipMessageParser P(*this);

    // Lines end at CR LF, a lone CR or a lone LF; the first NUL ends them.
    const char* const begin = Text.data();
    const char* end = begin + Text.size();
    if (const void* nul = std::memchr(begin, '\0', Text.size()))
        end = static_cast<const char*>(nul);
    size_t lines = 0;
    size_t body = npos;  // position of the first CR LF CR LF
    bool lastEndedCrLf = false;
    for (const char* p = begin; p < end;) {
        const char* stop = FindLineBreak(p, end);
        const char* next = stop;
        bool crLf = false;
        if (next < end) {
            crLf = *next == '\r' && next + 1 < end && next[1] == '\n';
            next += crLf ? 2 : 1;
        }
        sv line(p, static_cast<size_t>(stop - p));
        // Every CR LF in the text ends a line, so a CR LF CR LF is a line
        // ended by CR LF followed by an empty line ended by CR LF.
        if (body == npos && line.empty() && crLf && lastEndedCrLf)
            body = static_cast<size_t>(p - begin) + 2;
        lastEndedCrLf = crLf;
        if (lines++ == 0)
            P.StartLine(line);
        P.Dispatch(line);
        p = next;
    }

    if (lines >= 2) {
        // The body is found in the whole text, past a NUL too.
        if (body == npos && end != begin + Text.size()) {
            size_t at = Text.find("\r\n\r\n", static_cast<size_t>(end - begin));
            if (at != npos)
                body = at + 4;
        }
        if (body != npos)
            Set(Sdp, From(Text, body, kCapBody));
    }

    // Each CSeq line puts its last word in front of what Method holds.
    for (auto it = P.MoreCSeqTails.rbegin(); it != P.MoreCSeqTails.rend(); ++it)
        Method.append(*it);
    Method.append(P.FirstCSeqTail);

    if (P.HaveRoutes) {
        for (const std::string& r : P.Routes)
            RecordRoute.append("Record-Route: ").append(r).append("\r\n");
        FRouteSet = std::move(P.Routes);
    }
}

int32_t TSipMessage::GetRtpMapCount() const
{
    return static_cast<int32_t>(FRtpMaps.size());
}

namespace {
[[noreturn]] void IndexError(int32_t Index)
{
    throw Error("List index out of bounds (" + std::to_string(Index) + ")");
}
}  // namespace

int32_t TSipMessage::GetRtpMap(int32_t Index) const
{
    if (Index < 0 || static_cast<size_t>(Index) >= FRtpMaps.size())
        IndexError(Index);
    return FRtpMaps[static_cast<size_t>(Index)];
}

int32_t TSipMessage::RouteSetCount() const
{
    return FRouteSet ? static_cast<int32_t>(FRouteSet->size()) : 0;
}

std::string TSipMessage::GetRouteSet(int32_t Index) const
{
    if (!FRouteSet)
        return {};
    if (Index < 0 || static_cast<size_t>(Index) >= FRouteSet->size())
        IndexError(Index);
    return (*FRouteSet)[static_cast<size_t>(Index)];
}

}  // namespace quorel
