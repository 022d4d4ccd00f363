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

#include "enginefixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    using namespace quorel;
    static fuzz::TEngineFixture fixture;
    if (Size < 2)
        return 0;
    const ISipCallPtr call = fixture.Prepare(Data[0], Data[1]);
    if (!call)
        return 0;
    fixture.Receive(Data + 2, Size - 2);
    fixture.StepTimers(600);
    fixture.Receive(Data + 2, Size - 2);
    // A new INVITE in the input may have listed a call of its own; both go.
    fixture.ReleaseAll(call);
    return 0;
}
