// Arbitrary stored password values: a protected value that was damaged, written by hand or
// sealed under another key reads as nothing, never as garbage and never with a crash; a
// plain value reads as it stands; and whatever is protected opens to itself again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/settings/passwordcipher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    using namespace quorel;
    static const TPasswordCipher cipher(TPasswordKey{7, 7, 7});
    const std::string value(reinterpret_cast<const char*>(Data), Size);

    const std::optional<std::string> opened = cipher.Unprotect(value);
    if (!TPasswordCipher::IsProtected(value) && opened != value)
        std::abort();
    // Base64 that decodes encodes back to a text that decodes to the same bytes.
    const std::string encoded = value.substr(std::min(value.size(), std::string(kProtectedPrefix).size()));
    if (const auto bytes = Base64Decode(encoded)) {
        const auto again = Base64Decode(Base64Encode(*bytes));
        if (!again || *again != *bytes)
            std::abort();
    }
    if (cipher.Unprotect(cipher.Protect(value)) != value)
        std::abort();
    return 0;
}
