// Protection of the passwords kept in the settings file: AES-256-GCM under a per-user key
// (passwordkey.h). A protected value is text: the prefix below, then base64 of the 12-byte
// nonce, the cipher text and the 16-byte tag. Any value without the prefix is a password
// written in plain text by an older version and is taken as it stands.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorel {

inline constexpr const char* kProtectedPrefix = "QPWD1:";
inline constexpr size_t kPasswordKeyBytes = 32;
inline constexpr size_t kPasswordNonceBytes = 12;
inline constexpr size_t kPasswordTagBytes = 16;

using TPasswordKey = std::array<uint8_t, kPasswordKeyBytes>;

// Cipher text followed by the tag, for one nonce (no prefix, no encoding).
std::vector<uint8_t> SealAesGcm(const TPasswordKey& Key, const std::vector<uint8_t>& Nonce, const std::string& Plain);
// The plain text, or nothing when the tag does not match (wrong key, changed bytes).
std::optional<std::string> OpenAesGcm(const TPasswordKey& Key, const std::vector<uint8_t>& Nonce,
                                      const std::vector<uint8_t>& Sealed);

std::string Base64Encode(const std::vector<uint8_t>& Data);
// Nothing for text that is not base64.
std::optional<std::vector<uint8_t>> Base64Decode(const std::string& Text);

class TPasswordCipher {
public:
    explicit TPasswordCipher(const TPasswordKey& AKey) : FKey(AKey) {}

    static bool IsProtected(const std::string& Value);
    // The length of the protected value of a password of PasswordBytes bytes.
    static size_t ProtectedLength(size_t PasswordBytes);
    // A fresh random nonce each time; an empty password stays empty.
    std::string Protect(const std::string& Password) const;
    // The password of a protected value, the value itself when it is plain, or nothing
    // when a protected value cannot be opened.
    std::optional<std::string> Unprotect(const std::string& Value) const;

private:
    TPasswordKey FKey;
};

}  // namespace quorel
