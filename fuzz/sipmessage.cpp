// Arbitrary bytes into the SIP message parser. Beyond the sanitizers' checks, the parser
// must keep the datagram whole, respect its length caps and give list accessors that agree
// with their counts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sipchecks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    quorel::fuzz::CheckParsed(quorel::TSipMessage(text), text);
    return 0;
}
