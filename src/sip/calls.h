// TSipCalls: the engine's ordered, locked list of calls. Callers iterate between Lock
// and Unlock.
#pragma once

#include "sip/reflist.h"
#include "sip/sipints.h"

namespace quorel {

class TSipCalls : public TRefList<ISipCall> {
public:
    void AddCall(const ISipCallPtr& Call) { Add(Call); }
    // False when the call is not listed (released already).
    bool DelCall(const ISipCallPtr& Call) { return Del(Call); }
    ISipCallPtr GetCall(int32_t Index) { return Get(Index); }
};

}  // namespace quorel
