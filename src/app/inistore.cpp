#include "app/inistore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include "base/process.h"

namespace quorel {

std::shared_ptr<const std::string> TIniFileStore::Load() const
{
    // Read whole with one call where it can: every operation loads the file afresh.
    const int fd = open(FFileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::make_shared<const std::string>();
    struct stat st {};
    std::string all(fstat(fd, &st) == 0 && st.st_size > 0 ? size_t(st.st_size) : 0, '\0');
    size_t done = 0;
    for (;;) {
        if (done == all.size())
            all.resize(done + 4096);  // grown meanwhile, or a size fstat does not know
        const ssize_t n = read(fd, all.data() + done, all.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += size_t(n);
    }
    close(fd);
    all.resize(done);
    return std::make_shared<const std::string>(std::move(all));
}

void TIniFileStore::Store(std::string Text)
{
    const std::filesystem::path path(FFileName);
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
    }

    // Written beside the file and renamed over it, so a failure leaves the old file whole.
    // The file may hold protected passwords: only its owner reads it.
    const std::string temp = FFileName + ".tmp";
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("Cannot write " + FFileName + ": " + ErrnoText(errno));
    size_t done = 0;
    while (done < Text.size()) {
        const ssize_t n = write(fd, Text.data() + done, Text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int err = errno;
            close(fd);
            unlink(temp.c_str());
            throw std::runtime_error("Cannot write " + FFileName + ": " + ErrnoText(err));
        }
        done += size_t(n);
    }
    fchmod(fd, 0600);
    if (close(fd) != 0 || rename(temp.c_str(), FFileName.c_str()) != 0) {
        const int err = errno;
        unlink(temp.c_str());
        throw std::runtime_error("Cannot write " + FFileName + ": " + ErrnoText(err));
    }
}

}  // namespace quorel
