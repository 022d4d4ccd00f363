// Granted registration lifetime.
#include "sip/regexpiry.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"

namespace quorel {
namespace {

// The decimal number at the start of Text after any blanks (at most its first 9 digits,
// which always fit), or -1.
int32_t LeadingNumber(std::string_view Text)
{
    const size_t first = std::min(Text.find_first_not_of(" \t"), Text.size());
    const size_t end = std::min(Text.find_first_not_of("0123456789", first), Text.size());
    const std::string_view digits = Text.substr(first, std::min<size_t>(end - first, 9));
    return digits.empty() ? -1 : ParseInt32(digits).value_or(-1);
}

// The expires parameter in the parameters of one Contact entry, or -1.
int32_t ExpiresParam(std::string_view Params)
{
    for (size_t pos = 0; (pos = Params.find(';', pos)) != std::string_view::npos; ++pos) {
        std::string_view param = Params.substr(pos + 1);
        while (!param.empty() && param.front() == ' ')
            param.remove_prefix(1);
        if (StartsWithFolded(param, "expires="))
            return LeadingNumber(param.substr(8));
    }
    return -1;
}

// The user and host of a SIP URI, the host in lower case.
struct TBindingAddress {
    std::string User, Host;
    bool operator==(const TBindingAddress&) const = default;
};

TBindingAddress AddressOf(std::string_view Uri)
{
    if (StartsWithFolded(Uri, "sip:"))
        Uri.remove_prefix(4);
    Uri = Uri.substr(0, Uri.find_first_of(";?>"));
    TBindingAddress address;
    if (const size_t at = Uri.find('@'); at != std::string_view::npos) {
        address.User = std::string(Uri.substr(0, at));
        Uri.remove_prefix(at + 1);
    }
    for (const char c : Uri.substr(0, Uri.find(':')))
        address.Host += LowerAscii(c);
    return address;
}

// The entries of one Contact header value: split at commas outside angle brackets and quotes.
std::vector<std::string_view> ContactEntries(std::string_view Value)
{
    std::vector<std::string_view> entries;
    bool quoted = false, bracketed = false;
    size_t from = 0;
    for (size_t i = 0; i <= Value.size(); ++i) {
        const char c = i < Value.size() ? Value[i] : ',';
        if (c == '"')
            quoted = !quoted;
        else if (!quoted && c == '<')
            bracketed = true;
        else if (!quoted && c == '>')
            bracketed = false;
        else if (!quoted && !bracketed && c == ',') {
            entries.push_back(Value.substr(from, i - from));
            from = i + 1;
        }
    }
    return entries;
}

// One Contact entry as its URI and the parameters after it.
std::pair<std::string_view, std::string_view> SplitEntry(std::string_view Entry)
{
    const size_t open = Entry.find('<');
    if (open != std::string_view::npos) {
        const size_t close = Entry.find('>', open);
        if (close == std::string_view::npos)
            return {Entry.substr(open + 1), {}};
        return {Entry.substr(open + 1, close - open - 1), Entry.substr(close + 1)};
    }
    while (!Entry.empty() && Entry.front() == ' ')
        Entry.remove_prefix(1);
    const size_t semi = Entry.find(';');
    return {Entry.substr(0, semi), semi == std::string_view::npos ? std::string_view() : Entry.substr(semi)};
}

}  // namespace

int32_t GrantedExpires(const std::string& Text, const std::string& Contact)
{
    const std::string_view text(Text);
    const size_t headerEnd = std::min(text.find("\r\n\r\n"), text.size());
    const TBindingAddress ours = AddressOf(Contact);
    // Our binding as we wrote it; else one with our user and host (a registrar may rewrite
    // the port or add parameters); else, when ours cannot be told apart, the shortest of
    // all, so that the renewal comes in time whichever is ours.
    int32_t exact = -1, sameHost = -1, any = -1, header = -1;
    const auto shortest = [](int32_t& Kept, int32_t Value) { Kept = Kept < 0 ? Value : std::min(Kept, Value); };
    size_t start = 0;
    while (start < headerEnd) {
        const size_t end = std::min(text.find("\r\n", start), headerEnd);
        const std::string_view line = text.substr(start, end - start);
        start = end + 2;
        if (StartsWithFolded(line, "Contact:") || StartsWithFolded(line, "m:")) {
            for (const std::string_view entry : ContactEntries(line.substr(line.find(':') + 1))) {
                const auto [uri, params] = SplitEntry(entry);
                const int32_t granted = ExpiresParam(params);
                if (granted < 0)
                    continue;
                if (uri == Contact)
                    shortest(exact, granted);
                if (AddressOf(uri) == ours)
                    shortest(sameHost, granted);
                shortest(any, granted);
            }
        } else if (StartsWithFolded(line, "Expires:")) {
            header = LeadingNumber(line.substr(8));
        }
    }
    for (const int32_t granted : {exact, sameHost, any})
        if (granted >= 0)
            return granted;
    return header;
}

int32_t RefreshSecondsFor(int32_t Granted, int32_t Usual)
{
    return std::clamp(Granted / 2, 1, Usual);
}

}  // namespace quorel
