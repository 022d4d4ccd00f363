// The per-user key that protects the passwords in the settings file. It lives in the
// desktop's secret store (through QtKeychain); where no store answers (a headless machine,
// no session bus) it lives in a key file that only the user may read, and the log says so
// once. The key is made at random on first use.
#pragma once

#include <functional>
#include <string>

#include "app/settings/passwordcipher.h"

namespace quorel {

using TSettingsLog = std::function<void(const std::string& Text)>;

// Service and entry names of the key in the secret store.
inline constexpr const char* kKeychainService = "QuorelSIPPhone";
inline constexpr const char* kKeychainEntry = "settings-password-key";

// Reads the key from KeyFile, or makes a random one and writes it there (mode 0600, also
// for a file that was found readable by others). Throws std::runtime_error when the file
// cannot be read or written, or holds no key.
TPasswordKey ReadOrCreateKeyFile(const std::string& KeyFile);

enum class TKeyPlace { kpSecretStore, kpKeyFile };

struct TObtainedKey {
    TPasswordKey Key{};
    TKeyPlace Place = TKeyPlace::kpKeyFile;
};

// The key from the secret store (made there when it has none and no key file exists yet),
// else from KeyFile. Runs a local Qt event loop while it waits for the store, so it needs
// a QCoreApplication. Service names the store's entry (tests use their own).
TObtainedKey ObtainPasswordKey(const std::string& KeyFile, const TSettingsLog& Log,
                               const std::string& Service = kKeychainService);

}  // namespace quorel
