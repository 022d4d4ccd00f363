#include "sip/viareply.h"

#include <string_view>

#include "base/text.h"
#include "net/iputils.h"
#include "sip/headeraddress.h"

namespace quorel {
namespace {

constexpr int32_t kDefaultSipPort = 5060;

}  // namespace

std::optional<TReplyTarget> ReplyTarget(const std::string& Via, const std::string& SourceIP, int32_t SourcePort)
{
    // The first value of the first Via line: "SIP/2.0/UDP host:port;params".
    std::string_view line(Via);
    line = line.substr(0, line.find_first_of("\r\n"));
    const std::string_view top = HeaderEntries(line.substr(line.find(':') + 1)).front();
    const size_t semi = top.find(';');
    const std::string_view params = semi == std::string_view::npos ? std::string_view() : top.substr(semi);
    std::string_view sentBy = top.substr(0, semi);
    sentBy = TrimBlanksView(sentBy.substr(sentBy.rfind('/') + 1));  // after the transport's slash
    sentBy = TrimBlanksView(sentBy.substr(std::min(sentBy.find_first_of(" \t"), sentBy.size())));
    const size_t portColon = sentBy.starts_with('[') ? sentBy.find("]:") + 1 : sentBy.rfind(':');
    const std::string_view host = sentBy.substr(0, portColon);
    const int32_t viaPort = portColon == 0 || portColon == std::string_view::npos
                                ? kDefaultSipPort
                                : NumberOr(TrimBlanksView(sentBy.substr(portColon + 1)), kDefaultSipPort);

    // Asked for rport: back to where the request came from (RFC 3581 section 4). Else to
    // the address it came from at the port it names, 5060 when none (RFC 3261 section 18.2.2).
    if (HeaderParam(params, "rport") && !SourceIP.empty() && SourcePort > 0)
        return TReplyTarget{SourceIP, SourcePort};
    if (const auto received = HeaderParam(params, "received"); received && !received->empty())
        return TReplyTarget{std::string(*received), viaPort};
    if (!SourceIP.empty())
        return TReplyTarget{SourceIP, viaPort};
    if (IsDottedQuad(std::string(host)))
        return TReplyTarget{std::string(host), viaPort};
    return std::nullopt;
}

}  // namespace quorel
