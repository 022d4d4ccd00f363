// An event handler that ignores every notification and creates no devices: the base for
// receivers that care about a few notifications only (tools, benchmarks, fuzz targets).
#pragma once

#include <string>

#include "sip/sipints.h"

namespace quorel {

class TSipEventHandlerBase : public ISipEventHandler {
public:
    void NotifyInvite(const ISipCallPtr&) override {}
    void NotifyRingback(const ISipCallPtr&) override {}
    void NotifySilence(const ISipCallPtr&) override {}
    void NotifyDtmf(const ISipCallPtr&, char) override {}
    void NotifyInviteOk(const ISipCallPtr&) override {}
    void NotifyBye(const ISipCallPtr&) override {}
    void NotifyWavStopped(const ISipCallPtr&) override {}
    void NotifyRegistrationOk(const ISipAccountPtr&) override {}
    void NotifyRegistrationBye(const ISipAccountPtr&) override {}
    void NotifyLog(const std::string&) override {}
    void StartMedia(const ISipCallPtr&) override {}
    void StopMedia(const ISipCallPtr&) override {}
};

}  // namespace quorel
