// Reading a file into a memory stream.
#include "media/memstream.h"

#include <cerrno>
#include <fstream>
#include <iterator>

#include "base/error.h"
#include "base/process.h"

namespace quorel {

TMemoryStream ReadFileStream(const std::string& Name)
{
    std::ifstream in(Name, std::ios::binary);
    if (!in)
        throw Error("Cannot open file \"" + Name + "\". " + ErrnoText(errno));
    std::vector<uint8_t> bytes;
    try {
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        // The stream buffer throws on a read error (a folder, an I/O fault) before the stream
        // can record it; callers expect the stack's own error either way.
        in.setstate(std::ios::badbit);
    }
    if (in.bad())
        throw Error("Cannot read file \"" + Name + "\". " + ErrnoText(errno));
    return TMemoryStream(std::move(bytes));
}

}  // namespace quorel
