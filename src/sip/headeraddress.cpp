// Header addresses: one scan that knows quoted strings (with their backslash escapes) and
// angle brackets, so that a comma, "<" or ";" inside a display name cuts nothing.
#include "sip/headeraddress.h"

#include "base/text.h"

namespace quorel {
namespace {

using sv = std::string_view;
constexpr size_t npos = sv::npos;

sv Trim(sv s)
{
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= 32)
        ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32)
        --e;
    return s.substr(b, e - b);
}

// Walks Value and stops at the first character Stop accepts outside a quoted string (and,
// unless Inside, outside brackets); returns its position or the size.
template <class TStop>
size_t Scan(sv Value, TStop Stop)
{
    bool quoted = false, bracketed = false;
    for (size_t i = 0; i < Value.size(); ++i) {
        const char c = Value[i];
        if (quoted) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                quoted = false;
            continue;
        }
        if (Stop(c, bracketed))
            return i;
        if (c == '"' && !bracketed)
            quoted = true;
        else if (c == '<')
            bracketed = true;
        else if (c == '>')
            bracketed = false;
    }
    return Value.size();
}

size_t EntryEnd(sv Value)
{
    return Scan(Value, [](char c, bool bracketed) { return c == ',' && !bracketed; });
}

}  // namespace

THeaderAddress ParseHeaderAddress(sv Entry)
{
    Entry = Trim(Entry.substr(0, EntryEnd(Entry)));
    const size_t open = Scan(Entry, [](char c, bool) { return c == '<'; });
    THeaderAddress address;
    if (open < Entry.size()) {
        const sv rest = Entry.substr(open + 1);
        const size_t close = rest.find('>');
        address.URI = Trim(rest.substr(0, close));
        if (close != npos) {
            const sv after = rest.substr(close + 1);
            if (const size_t semi = after.find(';'); semi != npos)
                address.Params = Trim(after.substr(semi));
        }
        return address;
    }
    // A bare URI carries no parameters of its own here (RFC 3261 section 20.10).
    const size_t semi = Entry.find(';');
    address.URI = Trim(Entry.substr(0, semi));
    if (semi != npos)
        address.Params = Entry.substr(semi);
    return address;
}

std::vector<sv> HeaderEntries(sv Value)
{
    std::vector<sv> entries;
    while (true) {
        const size_t end = EntryEnd(Value);
        entries.push_back(Trim(Value.substr(0, end)));
        if (end == Value.size())
            return entries;
        Value.remove_prefix(end + 1);
    }
}

std::optional<sv> HeaderParam(sv Params, sv Name)
{
    while (!Params.empty()) {
        const size_t semi = Params.find(';');
        const sv param = Params.substr(0, semi);
        Params = semi == npos ? sv() : Params.substr(semi + 1);
        const size_t equals = param.find('=');
        const sv name = Trim(param.substr(0, equals));
        if (name.size() == Name.size() && StartsWithFolded(name, Name))
            return equals == npos ? sv() : Trim(param.substr(equals + 1));
    }
    return std::nullopt;
}

std::optional<TSipUriParts> SplitSipUri(sv URI)
{
    if (StartsWithFolded(URI, "sip:"))
        URI.remove_prefix(4);
    else if (StartsWithFolded(URI, "sips:"))
        URI.remove_prefix(5);
    else
        return std::nullopt;
    const size_t at = URI.find('@');
    if (at == npos)
        return std::nullopt;
    const sv userInfo = URI.substr(0, at);
    TSipUriParts parts;
    parts.User = userInfo.substr(0, userInfo.find(':'));
    parts.Server = URI.substr(at + 1);
    // An IPv6 reference keeps its colons: the name ends after its bracket.
    const size_t nameEnd =
        parts.Server.starts_with('[') ? parts.Server.find(']') + 1 : parts.Server.find_first_of(":;?");
    parts.ServerName = parts.Server.substr(0, nameEnd == 0 ? npos : nameEnd);
    return parts;
}

}  // namespace quorel
