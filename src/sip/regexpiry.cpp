// Granted registration lifetime.
#include "sip/regexpiry.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace quorel {
namespace {

bool StartsWithFolded(std::string_view Line, std::string_view Prefix)
{
    if (Line.size() < Prefix.size())
        return false;
    for (size_t i = 0; i < Prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(Line[i])) != std::tolower(static_cast<unsigned char>(Prefix[i])))
            return false;
    return true;
}

// The decimal number at the start of Text (at most 9 digits), or -1.
int32_t LeadingNumber(std::string_view Text)
{
    size_t i = 0;
    while (i < Text.size() && (Text[i] == ' ' || Text[i] == '\t'))
        ++i;
    int32_t value = 0;
    size_t digits = 0;
    for (; i < Text.size() && digits < 9 && std::isdigit(static_cast<unsigned char>(Text[i])); ++i, ++digits)
        value = value * 10 + (Text[i] - '0');
    return digits == 0 ? -1 : value;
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

}  // namespace

int32_t GrantedExpires(const std::string& Text, const std::string& Contact)
{
    const std::string_view text(Text);
    const size_t headerEnd = std::min(text.find("\r\n\r\n"), text.size());
    const std::string wanted = "<" + Contact + ">";
    int32_t header = -1;
    size_t start = 0;
    while (start < headerEnd) {
        const size_t end = std::min(text.find("\r\n", start), headerEnd);
        const std::string_view line = text.substr(start, end - start);
        start = end + 2;
        if (StartsWithFolded(line, "Contact:") || StartsWithFolded(line, "m:")) {
            const size_t at = line.find(wanted);
            if (at == std::string_view::npos)
                continue;
            std::string_view params = line.substr(at + wanted.size());
            params = params.substr(0, params.find(','));
            if (const int32_t granted = ExpiresParam(params); granted >= 0)
                return granted;
        } else if (StartsWithFolded(line, "Expires:")) {
            header = LeadingNumber(line.substr(8));
        }
    }
    return header;
}

int32_t RefreshSecondsFor(int32_t Granted, int32_t Usual)
{
    return std::clamp(Granted / 2, 1, Usual);
}

}  // namespace quorel
