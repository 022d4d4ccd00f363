// Classes of the status code a response carries (its Res: up to three characters as the
// status line had them, empty for a request). RFC 3261 section 7.2 gives the classes by
// the first digit: 1xx provisional, 2xx success, 3xx to 6xx final refusals.
#pragma once

#include <string>

#include "base/text.h"

namespace quorel {

// A well-formed final refusal: three digits from 300 to 699. Only such an answer to an
// INVITE gets our ACK outside the handling of a call being set up (RFC 3261 section
// 17.1.1.3).
inline bool IsFinalRefusal(const std::string& Res)
{
    const int32_t status = Res.size() == 3 ? NumberOr(Res, 0) : 0;
    return status >= 300 && status <= 699;
}

// Neither provisional nor success: anything that does not start with the digit 0, 1 or 2
// (an empty or unreadable status included). An attempt answered so has ended without
// success, read as widely as a registrar's or far end's odd answer needs.
inline bool IsNeitherProvisionalNorSuccess(const std::string& Res)
{
    return Res.empty() || Res[0] < '0' || Res[0] > '2';
}

}  // namespace quorel
