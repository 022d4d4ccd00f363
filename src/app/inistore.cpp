#include "app/inistore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/wholefile.h"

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
    // The file may hold protected passwords: only its owner reads it.
    ReplaceWholeFile(FFileName, Text);
}

}  // namespace quorel
