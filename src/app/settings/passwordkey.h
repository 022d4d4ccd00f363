// The per-user key that protects the passwords in the settings file. It lives in the
// desktop's secret store (through QtKeychain); where no store answers (a headless machine,
// no session bus) it lives in a key file that only the user may read, and the log says so
// once. The key is made at random on first use, and never while the settings file holds
// sealed passwords that the key they were sealed with might still open: a locked, declined
// or absent store is asked again instead.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/settings/passwordcipher.h"

namespace quorel {

using TSettingsLog = std::function<void(const std::string& Text)>;

// Service and entry names of the key in the secret store.
inline constexpr const char* kKeychainService = "QuorelSIPPhone";
inline constexpr const char* kKeychainEntry = "settings-password-key";

// The key of KeyFile, tightening the file to mode 0600; nothing when there is no file or it
// holds no key (an older version could leave one empty or half-written).
std::optional<TPasswordKey> ReadKeyFile(const std::string& KeyFile);

// Reads the key from KeyFile, or makes a random one and writes it there whole (mode 0600
// from the start), also in place of a file that holds no key. Two processes doing so at
// once end with the same key. Throws std::runtime_error when the file cannot be written.
TPasswordKey ReadOrCreateKeyFile(const std::string& KeyFile);

enum class TKeyPlace { kpSecretStore, kpKeyFile };

struct TObtainedKey {
    TPasswordKey Key{};
    TKeyPlace Place = TKeyPlace::kpKeyFile;
};

// The settings file holds sealed passwords, no key at hand opens any of them, and the secret
// store, which may hold the key that does, did not give it.
class TKeyUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The key from the secret store or from KeyFile, whichever opens the most of Sealed (the
// settings file's sealed passwords; the store's on a tie). A new key is made (in the store
// when it takes it, else in KeyFile) when neither place has one and Sealed is empty.
// When Sealed is not empty and no key at hand opens any of them, and the store has no entry
// or did not answer (locked, declined, absent, silent; a locked store cannot be told from one
// whose entry was deleted), TKeyUnavailable says why: only the user can tell that the key
// is lost (AskForPasswordKey). When the store did answer with a key of its own (or with an
// entry that holds none), the passwords cannot be opened by any key this user has: the key
// at hand is kept (or made) and they stay in the file as they are, to be entered again.
// Runs a local Qt event loop while it waits for the store, so it needs a QCoreApplication.
// Service names the store's entry (tests use their own).
TObtainedKey ObtainPasswordKey(const std::string& KeyFile, const std::vector<std::string>& Sealed,
                               const TSettingsLog& Log, const std::string& Service = kKeychainService);

// What the user chose when the store could not be asked.
enum class TKeyChoice {
    kcRetry,        // ask the store again (once it is unlocked or running)
    kcStartAfresh,  // the old key is lost: use a new one, the sealed passwords stay unread
    kcQuit,
};
using TAskAboutKey = std::function<TKeyChoice(const std::string& Why)>;

// ObtainPasswordKey, asking Ask each time it throws TKeyUnavailable; nothing when the user
// chose to quit.
std::optional<TObtainedKey> AskForPasswordKey(const std::string& KeyFile, const std::vector<std::string>& Sealed,
                                              const TSettingsLog& Log, const TAskAboutKey& Ask,
                                              const std::string& Service = kKeychainService);

}  // namespace quorel
