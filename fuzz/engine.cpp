// Arbitrary datagrams through the engine's receive path, with one account configured
// and waiting in each state the input chooses. The datagrams are handed in directly; the
// engine's own socket (on an ephemeral port) only carries its answers, to a port where
// nobody listens, so challenges, STUN answers and OPTIONS run their whole course.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "sip/sip.h"
#include "sip/sipints.h"

namespace {

class TSilentHandler : public quorel::ISipEventHandler {
public:
    void NotifyInvite(const quorel::ISipCallPtr&) override {}
    void NotifyRingback(const quorel::ISipCallPtr&) override {}
    void NotifySilence(const quorel::ISipCallPtr&) override {}
    void NotifyDtmf(const quorel::ISipCallPtr&, char) override {}
    void NotifyInviteOk(const quorel::ISipCallPtr&) override {}
    void NotifyBye(const quorel::ISipCallPtr&) override {}
    void NotifyWavStopped(const quorel::ISipCallPtr&) override {}
    void NotifyRegistrationOk(const quorel::ISipAccountPtr&) override {}
    void NotifyRegistrationBye(const quorel::ISipAccountPtr&) override {}
    void NotifyLog(const std::string&) override {}
    void StartMedia(const quorel::ISipCallPtr&) override {}
    void StopMedia(const quorel::ISipCallPtr&) override {}
};

struct TFixture {
    TFixture()
    {
        Engine->SetEventHandler(std::make_shared<TSilentHandler>());
        Engine->SetActive(true);
        Account = Engine->AddAccount("", "127.0.0.1:5999", "alice", "secret", "");
        Account->SetCallID("FUZZCALLID0123456789ABCDEF012345");
    }
    std::shared_ptr<quorel::TSipEngine> Engine =
        std::dynamic_pointer_cast<quorel::TSipEngine>(quorel::CreateSipEngine(0));
    quorel::ISipAccountPtr Account;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    static TFixture fixture;
    // The first byte picks the state the account waits in; the rest is the datagram.
    if (Size > 0) {
        fixture.Account->SetState(static_cast<quorel::TAccountState>(Data[0] % 7));
        ++Data;
        --Size;
    }
    try {
        fixture.Engine->OnUdpReceive("127.0.0.1", 5999, Data, static_cast<int32_t>(Size));
    } catch (const std::exception&) {
        // The socket thread drops exceptions the same way.
    }
    return 0;
}
