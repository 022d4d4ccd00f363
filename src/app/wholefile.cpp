#include "app/wholefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include "base/process.h"

namespace quorel {
namespace {

[[noreturn]] void ThrowWriteError(const std::string& FileName, int Err)
{
    throw std::runtime_error("Cannot write " + FileName + ": " + ErrnoText(Err));
}

// Removes the temporary file when the write does not get as far as putting it in place.
class TTempFile {
public:
    explicit TTempFile(const std::string& FileName) : FName(FileName + ".XXXXXX"), FTarget(FileName)
    {
        const std::filesystem::path path(FileName);
        if (path.has_parent_path()) {
            std::error_code ec;
            std::filesystem::create_directories(path.parent_path(), ec);
        }
        // mkstemp makes a name of its own (two writers never share one) with mode 0600.
        FFd = mkostemp(FName.data(), O_CLOEXEC);
        if (FFd < 0)
            ThrowWriteError(FTarget, errno);
    }
    ~TTempFile()
    {
        if (FFd >= 0)
            close(FFd);
        if (!FName.empty())
            unlink(FName.c_str());
    }
    TTempFile(const TTempFile&) = delete;
    TTempFile& operator=(const TTempFile&) = delete;

    const std::string& Name() const { return FName; }

    // Writes Text, flushes it to the disk and closes the file.
    void Write(std::string_view Text)
    {
        size_t done = 0;
        while (done < Text.size()) {
            const ssize_t n = write(FFd, Text.data() + done, Text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                ThrowWriteError(FTarget, n < 0 ? errno : EIO);
            done += size_t(n);
        }
        // Renamed before its bytes reach the disk, a crash could leave an empty file.
        if (fsync(FFd) != 0)
            ThrowWriteError(FTarget, errno);
        const int fd = FFd;
        FFd = -1;
        if (close(fd) != 0)
            ThrowWriteError(FTarget, errno);
    }

    // The file is in place under another name and no longer to be removed.
    void Release() { FName.clear(); }

private:
    std::string FName;
    std::string FTarget;
    int FFd = -1;
};

// Makes the new name itself last across a crash.
void SyncFolder(const std::string& FileName)
{
    const auto parent = std::filesystem::path(FileName).parent_path();
    const int fd = open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    fsync(fd);
    close(fd);
}

}  // namespace

void ReplaceWholeFile(const std::string& FileName, std::string_view Text)
{
    TTempFile temp(FileName);
    temp.Write(Text);
    if (rename(temp.Name().c_str(), FileName.c_str()) != 0)
        ThrowWriteError(FileName, errno);
    temp.Release();
    SyncFolder(FileName);
}

}  // namespace quorel
