// Arbitrary STUN answers to the account's binding request: the message type and the
// transaction ID are the account's (anything else is dropped before it is read), the
// length field and everything after the header come from the input.
//
// Input: bytes 0-1 the length field, the rest the attributes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "enginefixture.h"
#include "sip/account.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    using namespace quorel;
    static fuzz::TEngineFixture fixture;
    static const std::string transaction = StunTransactionID(fuzz::kAccountCallID);
    if (Size < 2)
        return 0;
    std::vector<uint8_t> datagram = {0x01, 0x01, Data[0], Data[1]};
    datagram.insert(datagram.end(), transaction.begin(), transaction.end());
    datagram.insert(datagram.end(), Data + 2, Data + Size);
    fixture.ResetAccount(rsStunRequest);
    fixture.Receive(datagram.data(), datagram.size());
    // The mapped address is read from fixed places, as four decimal bytes or nothing.
    const std::string mapped = fixture.Account->GetMappedLocalIP();
    if (!mapped.empty() &&
        (mapped.size() < 7 || mapped.size() > 15 || mapped.find_first_not_of("0123456789.") != std::string::npos))
        __builtin_trap();
    return 0;
}
