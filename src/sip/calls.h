// TSipCalls: the engine's ordered, locked list of calls. Callers iterate between Lock
// and Unlock.
#pragma once

#include "sip/reflist.h"
#include "sip/sipints.h"

namespace quorel {

class TSipCalls : public TRefList<ISipCall> {
public:
    void AddCall(const ISipCallPtr& Call) { Add(Call); }
    void DelCall(const ISipCallPtr& Call) { Del(Call); }
    ISipCallPtr GetCall(int32_t Index) { return Get(Index); }
};

}  // namespace quorel
