// Arbitrary bytes into the SIP message parser. Beyond the sanitizers' checks,
// the parser must keep the datagram whole, respect its length caps and give
// list accessors that agree with their counts.
#include "sip/sipmessage.h"

#include "base/error.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

// An index one past the end must be refused, never read.
template <typename Get>
void ExpectIndexError(Get get) {
    try {
        get();
    } catch (const quorel::Error&) {
        return;
    }
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    quorel::TSipMessage m(text);
    if (m.Text != text) std::abort();
    if (m.Sdp.size() > 100000 || m.CallID.size() > 100 || m.CSeq.size() > 100 ||
        m.FromTag.size() > 100 || m.ToTag.size() > 100 || m.RtpAddress.size() > 20 ||
        m.ContactPort.size() > 15)
        std::abort();

    int32_t maps = m.GetRtpMapCount();
    for (int32_t i = 0; i < maps; ++i) (void)m.GetRtpMap(i);
    ExpectIndexError([&] { return m.GetRtpMap(maps); });

    int32_t routes = m.RouteSetCount();
    size_t routeBytes = 0;
    for (int32_t i = 0; i < routes; ++i) routeBytes += m.GetRouteSet(i).size();
    if (routes > 0) {
        ExpectIndexError([&] { return m.GetRouteSet(routes); });
        if (m.RecordRoute.size() != routeBytes + routes * (14 + 2)) std::abort();
    } else if (!m.RecordRoute.empty() || !m.GetRouteSet(0).empty()) {
        std::abort();
    }
    return 0;
}
