#include "app/settings/passwordkey.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <qt6keychain/keychain.h>
#include <QEventLoop>
#include <QTimer>

#include <openssl/rand.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "base/process.h"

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

}  // namespace

TPasswordKey ReadOrCreateKeyFile(const std::string& KeyFile)
{
    std::error_code ec;
    if (std::filesystem::exists(KeyFile, ec)) {
        chmod(KeyFile.c_str(), 0600);
        std::ifstream in(KeyFile, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof())
            throw std::runtime_error("Cannot read key file " + KeyFile);
        if (const auto key = KeyFromText(text))
            return *key;
        throw std::runtime_error("Key file " + KeyFile + " holds no key");
    }
    const auto parent = std::filesystem::path(KeyFile).parent_path();
    if (!parent.empty())
        std::filesystem::create_directories(parent, ec);
    const TPasswordKey key = RandomKey();
    const std::string text = KeyToText(key) + "\n";
    // O_EXCL: two phones starting at once must not each write a key of their own.
    const int fd = open(KeyFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST)
            return ReadOrCreateKeyFile(KeyFile);
        throw std::runtime_error("Cannot write key file " + KeyFile + ": " + ErrnoText(errno));
    }
    const bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    if (!ok)
        throw std::runtime_error("Cannot write key file " + KeyFile);
    return key;
}

TObtainedKey ObtainPasswordKey(const std::string& KeyFile, const TSettingsLog& Log, const std::string& Service)
{
    const QString service = QString::fromStdString(Service);
    std::string failure;
    {
        QKeychain::ReadPasswordJob read(service);
        read.setAutoDelete(false);
        read.setKey(kKeychainEntry);
        if (!RunJob(read)) {
            failure = "the secret store did not answer";
        } else if (read.error() == QKeychain::NoError) {
            if (const auto key = KeyFromText(read.textData().toStdString()))
                return {*key, TKeyPlace::kpSecretStore};
            failure = "the secret store holds no usable key";
        } else if (read.error() == QKeychain::EntryNotFound) {
            std::error_code ec;
            // A key file from a time without a store still protects the saved passwords.
            if (!std::filesystem::exists(KeyFile, ec)) {
                const TPasswordKey key = RandomKey();
                QKeychain::WritePasswordJob write(service);
                write.setAutoDelete(false);
                write.setKey(kKeychainEntry);
                write.setTextData(QString::fromStdString(KeyToText(key)));
                if (RunJob(write) && write.error() == QKeychain::NoError)
                    return {key, TKeyPlace::kpSecretStore};
                failure = "the secret store refused the key: " + write.errorString().toStdString();
            } else {
                failure = "the key file was made earlier";
            }
        } else {
            failure = read.errorString().toStdString();
        }
    }
    if (Log)
        Log("Passwords are protected with the key file " + KeyFile + " (no secret store: " + failure + ")");
    return {ReadOrCreateKeyFile(KeyFile), TKeyPlace::kpKeyFile};
}

}  // namespace quorel
