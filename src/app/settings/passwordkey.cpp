#include "app/settings/passwordkey.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <qt6keychain/keychain.h>
#include <QEventLoop>
#include <QTimer>

#include <openssl/rand.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "app/wholefile.h"

namespace quorel {
namespace {

// The secret service answers within its D-Bus timeout; a store that does not answer at
// all must not keep the phone from starting.
constexpr int kKeychainTimeoutMs = 30000;

TPasswordKey RandomKey()
{
    TPasswordKey key{};
    if (RAND_bytes(key.data(), int(key.size())) != 1)
        throw std::runtime_error("no random numbers for the password key");
    return key;
}

std::optional<TPasswordKey> KeyFromText(const std::string& Text)
{
    std::string t = Text;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' '))
        t.pop_back();
    const auto data = Base64Decode(t);
    if (!data || data->size() != kPasswordKeyBytes)
        return std::nullopt;
    TPasswordKey key{};
    std::copy(data->begin(), data->end(), key.begin());
    return key;
}

std::string KeyToText(const TPasswordKey& Key)
{
    return Base64Encode(std::vector<uint8_t>(Key.begin(), Key.end()));
}

// Runs Job to its end on a local event loop; false when it did not end in time.
bool RunJob(QKeychain::Job& Job)
{
    QEventLoop loop;
    bool done = false;
    QObject::connect(&Job, &QKeychain::Job::finished, &loop, [&] {
        done = true;
        loop.quit();
    });
    QTimer::singleShot(kKeychainTimeoutMs, &loop, &QEventLoop::quit);
    Job.start();
    if (!done)
        loop.exec();
    return done;
}

// Holds an exclusive lock on a folder while a key file is made in it, so that two phones
// starting at once agree on one key. Where the file system has no such locks, the write is
// still whole and only that agreement is lost.
class TFolderLock {
public:
    explicit TFolderLock(const std::filesystem::path& Folder)
        : FFd(open(Folder.empty() ? "." : Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (FFd >= 0)
            while (flock(FFd, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~TFolderLock()
    {
        if (FFd >= 0)
            close(FFd);  // releases the lock
    }
    TFolderLock(const TFolderLock&) = delete;
    TFolderLock& operator=(const TFolderLock&) = delete;

private:
    int FFd;
};

// What the secret store said when asked for the key.
struct TStoreAnswer {
    enum TState {
        ssFound,        // the key
        ssNotFound,     // no entry: a key may be made there
        ssUnusable,     // an entry that holds no key; left alone
        ssUnreachable,  // locked, declined, absent or silent
    };
    TState State = ssUnreachable;
    std::optional<TPasswordKey> Key;
    std::string Why;
};

TStoreAnswer AskStore(const QString& Service)
{
    QKeychain::ReadPasswordJob read(Service);
    read.setAutoDelete(false);
    read.setKey(kKeychainEntry);
    if (!RunJob(read))
        return {TStoreAnswer::ssUnreachable, std::nullopt, "the secret store did not answer"};
    if (read.error() == QKeychain::EntryNotFound)
        return {TStoreAnswer::ssNotFound, std::nullopt, "the secret store holds no key"};
    if (read.error() != QKeychain::NoError)
        return {TStoreAnswer::ssUnreachable, std::nullopt,
                "the secret store cannot be reached: " + read.errorString().toStdString()};
    if (const auto key = KeyFromText(read.textData().toStdString()))
        return {TStoreAnswer::ssFound, key, {}};
    return {TStoreAnswer::ssUnusable, std::nullopt, "the secret store holds no usable key"};
}

// Makes a key in the store; the reason when the store refuses it.
std::optional<std::string> PutInStore(const QString& Service, const TPasswordKey& Key)
{
    QKeychain::WritePasswordJob write(Service);
    write.setAutoDelete(false);
    write.setKey(kKeychainEntry);
    write.setTextData(QString::fromStdString(KeyToText(Key)));
    if (RunJob(write) && write.error() == QKeychain::NoError)
        return std::nullopt;
    return "the secret store refused the key: " + write.errorString().toStdString();
}

size_t OpenedBy(const TPasswordKey& Key, const std::vector<std::string>& Sealed)
{
    const TPasswordCipher cipher(Key);
    return size_t(std::count_if(Sealed.begin(), Sealed.end(),
                                [&](const std::string& Value) { return cipher.Unprotect(Value).has_value(); }));
}

}  // namespace

std::optional<TPasswordKey> ReadKeyFile(const std::string& KeyFile)
{
    std::ifstream in(KeyFile, std::ios::binary);
    if (!in)
        return std::nullopt;
    chmod(KeyFile.c_str(), 0600);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return KeyFromText(text);
}

TPasswordKey ReadOrCreateKeyFile(const std::string& KeyFile)
{
    if (const auto key = ReadKeyFile(KeyFile))
        return *key;
    const auto folder = std::filesystem::path(KeyFile).parent_path();
    if (!folder.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
    }
    const TFolderLock lock(folder);
    // Made by another phone while this one waited for the lock.
    if (const auto key = ReadKeyFile(KeyFile))
        return *key;
    const TPasswordKey key = RandomKey();
    ReplaceWholeFile(KeyFile, KeyToText(key) + "\n");
    return key;
}

TObtainedKey ObtainPasswordKey(const std::string& KeyFile, const std::vector<std::string>& Sealed,
                               const TSettingsLog& Log, const std::string& Service)
{
    const QString service = QString::fromStdString(Service);
    const TStoreAnswer store = AskStore(service);
    const std::optional<TPasswordKey> file = ReadKeyFile(KeyFile);
    const auto logKeyFile = [&](const std::string& Why) {
        if (Log)
            Log("Passwords are protected with the key file " + KeyFile + " (" + Why + ")");
    };
    const auto fromFile = [&](const std::string& Why) {
        logKeyFile(Why);
        return TObtainedKey{*file, TKeyPlace::kpKeyFile};
    };

    if (!Sealed.empty()) {
        const size_t byStore = store.Key ? OpenedBy(*store.Key, Sealed) : 0;
        const size_t byFile = file ? OpenedBy(*file, Sealed) : 0;
        if (byFile > byStore)
            return fromFile("it opens the saved passwords");
        if (byStore > 0)
            return {*store.Key, TKeyPlace::kpSecretStore};
        // Never a new key while the store may hold theirs: a locked store answers as if it
        // had no entry, so only the user can tell that the key is gone.
        if (store.State == TStoreAnswer::ssNotFound)
            throw TKeyUnavailable("the secret store holds no key for them, or it is locked");
        if (store.State == TStoreAnswer::ssUnreachable)
            throw TKeyUnavailable(store.Why);
        if (Log)
            Log("No key of this user opens the saved passwords in the settings file: they stay as "
                "they are and must be entered again");
    }
    if (store.Key)
        return {*store.Key, TKeyPlace::kpSecretStore};
    // A key file from a time without a store still protects the passwords sealed then.
    if (file)
        return fromFile(store.Why);
    std::string why = store.Why;
    if (store.State == TStoreAnswer::ssNotFound) {
        const TPasswordKey key = RandomKey();
        const auto refused = PutInStore(service, key);
        if (!refused)
            return {key, TKeyPlace::kpSecretStore};
        why = *refused;
    }
    logKeyFile(why);
    return {ReadOrCreateKeyFile(KeyFile), TKeyPlace::kpKeyFile};
}

std::optional<TObtainedKey> AskForPasswordKey(const std::string& KeyFile, const std::vector<std::string>& Sealed,
                                              const TSettingsLog& Log, const TAskAboutKey& Ask,
                                              const std::string& Service)
{
    for (;;) {
        try {
            return ObtainPasswordKey(KeyFile, Sealed, Log, Service);
        } catch (const TKeyUnavailable& e) {
            switch (Ask(e.what())) {
            case TKeyChoice::kcRetry: break;
            case TKeyChoice::kcStartAfresh: return ObtainPasswordKey(KeyFile, {}, Log, Service);
            case TKeyChoice::kcQuit: return std::nullopt;
            }
        }
    }
}

}  // namespace quorel
