// Arbitrary datagrams through the engine's receive path, with one account configured and
// one call listed, each waiting in the state the input chooses. The datagrams are handed
// in directly; the engine's own socket (on an ephemeral port) only carries its answers,
// to a port where nobody listens, so challenges, STUN answers, OPTIONS and every call
// flow run their whole course.
//
// Input: byte 0 picks the account's state, byte 1 the call's state (low nibble) and
// direction (bit 4); the rest is the datagram. The call's Call-ID is "FUZZCALL", so that
// seeds can address it. The datagram comes twice, the second time after its first copies
// were due, as a peer that did not hear the answer sends it again.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "enginefixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    using namespace quorel;
    static fuzz::TEngineFixture fixture;
    if (Size < 2)
        return 0;
    fixture.ResetAccount(static_cast<TAccountState>(Data[0] % 7));
    const auto state = static_cast<TCallState>((Data[1] & 0x0F) % 10);
    const auto type = (Data[1] & 0x10) ? ctIncoming : ctOutgoing;
    ISipCallPtr call;
    try {
        call = fixture.ListCall(state, type);
    } catch (const std::exception&) {
        return 0;  // no free RTP port: nothing to fuzz against
    }
    fixture.Receive(Data + 2, Size - 2);
    fixture.StepTimers(600);
    fixture.Receive(Data + 2, Size - 2);
    // A new INVITE in the input may have listed a call of its own; both go.
    fixture.ReleaseAll(call);
    return 0;
}
