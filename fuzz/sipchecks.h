// What every parsed SIP message must satisfy, whatever the datagram: the text kept whole,
// the length caps kept, a reason phrase fit to show, and list accessors that agree with
// their counts.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sip/finalresponse.h"
#include "sip/sipmessage.h"

namespace quorel::fuzz {

// An index one past the end must be refused, never read.
template <typename Get>
void ExpectIndexError(Get get)
{
    try {
        get();
    } catch (const Error&) {
        return;
    }
    std::abort();
}

inline void CheckParsed(const TSipMessage& m, std::string_view text)
{
    if (m.Text != text)
        std::abort();
    if (m.Sdp.size() > 100000 || m.CallID.size() > 100 || m.CSeq.size() > 100 || m.FromTag.size() > 100 ||
        m.ToTag.size() > 100 || m.RtpAddress.size() > 20 || m.ContactPort.size() > 15)
        std::abort();
    // The phrase that may be shown to the user: short, and no control characters.
    const std::string phrase = ReasonPhrase(m);
    if (phrase.size() > 100)
        std::abort();
    for (const char c : phrase)
        if (static_cast<unsigned char>(c) < ' ' || c == 127)
            std::abort();

    const int32_t maps = m.GetRtpMapCount();
    for (int32_t i = 0; i < maps; ++i)
        (void)m.GetRtpMap(i);
    ExpectIndexError([&] { return m.GetRtpMap(maps); });

    const int32_t routes = m.RouteSetCount();
    size_t routeBytes = 0;
    for (int32_t i = 0; i < routes; ++i)
        routeBytes += m.GetRouteSet(i).size();
    if (routes > 0) {
        ExpectIndexError([&] { return m.GetRouteSet(routes); });
        if (m.RecordRoute.size() != routeBytes + size_t(routes) * (14 + 2))
            std::abort();
    } else if (!m.RecordRoute.empty() || !m.GetRouteSet(0).empty()) {
        std::abort();
    }
}

}  // namespace quorel::fuzz
