// Classes of the status code a response carries (its three-character Res).
#pragma once

#include <string>

#include "base/text.h"

namespace quorel {

// A final refusal: a status from 300 to 699.
inline bool IsFinalRefusal(const std::string& Res)
{
    const int32_t status = Res.size() == 3 ? NumberOr(Res, 0) : 0;
    return status >= 300 && status <= 699;
}

}  // namespace quorel
