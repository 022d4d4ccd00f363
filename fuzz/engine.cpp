// Arbitrary datagrams through the engine's receive path, with one account configured and
// one call listed, each waiting in the state the input chooses. The datagrams are handed
// in directly; the engine's own socket (on an ephemeral port) only carries its answers,
// to a port where nobody listens, so challenges, STUN answers, OPTIONS and every call
// flow run their whole course.
//
// Input: byte 0 picks the account's state, byte 1 the call's state (low nibble) and
// direction (bit 4); the rest is the datagram. The call's Call-ID is "FUZZCALL", so that
// seeds can address it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sip/eventhandlerbase.h"
#include "sip/sip.h"
#include "sip/sipints.h"

namespace {

// Reports nowhere, but keeps the calls that the input started, so that each run can
// release them again.
class TSilentHandler : public quorel::TSipEventHandlerBase {
public:
    void NotifyInvite(const quorel::ISipCallPtr& Call) override { Invited.push_back(Call); }

    std::vector<quorel::ISipCallPtr> Invited;
};

struct TFixture {
    TFixture()
    {
        Engine->SetEventHandler(Handler);
        Engine->SetActive(true);
        Account = Engine->AddAccount("", "127.0.0.1:5999", "alice", "secret", "");
        Account->SetCallID("FUZZCALLID0123456789ABCDEF012345");
    }

    // A call as the flows leave it once it has come this far: dialog known, in State.
    quorel::ISipCallPtr ListCall(quorel::TCallState State, quorel::TCallType Type)
    {
        const quorel::ISipCallPtr call = Engine->AddCall(Account, "200", 0, 0);
        call->SetCallID("FUZZCALL");
        call->SetCallType(Type);
        call->SetRemoteTag("peer");
        call->SetRemoteTarget("sip:200@127.0.0.1:5999");
        call->SetVia("Via: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bKfuzz\r\n");
        call->SetState(State);
        return call;
    }

    // Ends the call without a BYE and its pause, and takes it off the list.
    void Release(const quorel::ISipCallPtr& Call)
    {
        Call->SetState(quorel::csInactive);
        Engine->ReleaseCall(Call);
    }

    std::shared_ptr<TSilentHandler> Handler = std::make_shared<TSilentHandler>();
    std::shared_ptr<quorel::TSipEngine> Engine =
        std::dynamic_pointer_cast<quorel::TSipEngine>(quorel::CreateSipEngine(0));
    quorel::ISipAccountPtr Account;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    static TFixture fixture;
    if (Size < 2)
        return 0;
    fixture.Account->SetState(static_cast<quorel::TAccountState>(Data[0] % 7));
    const auto state = static_cast<quorel::TCallState>((Data[1] & 0x0F) % 10);
    const auto type = (Data[1] & 0x10) ? quorel::ctIncoming : quorel::ctOutgoing;
    Data += 2;
    Size -= 2;
    quorel::ISipCallPtr call;
    try {
        call = fixture.ListCall(state, type);
        fixture.Engine->OnUdpReceive("127.0.0.1", 5999, Data, static_cast<int32_t>(Size));
    } catch (const std::exception&) {
        // The socket thread drops exceptions the same way.
    }
    // A new INVITE in the input may have listed a call of its own; both go.
    if (call)
        fixture.Release(call);
    for (const quorel::ISipCallPtr& invited : fixture.Handler->Invited)
        fixture.Release(invited);
    fixture.Handler->Invited.clear();
    return 0;
}
