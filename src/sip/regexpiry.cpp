// Granted registration lifetime.
#include "sip/regexpiry.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "sip/headeraddress.h"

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
    const auto value = HeaderParam(Params, "expires");
    return value ? LeadingNumber(*value) : -1;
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
            for (const std::string_view entry : HeaderEntries(line.substr(line.find(':') + 1))) {
                const auto [uri, params] = ParseHeaderAddress(entry);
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
