// Reading a file into a memory stream.
#include "media/memstream.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "net/error.h"

namespace quorel {

TMemoryStream ReadFileStream(const std::string& Name)
{
    std::ifstream in(Name, std::ios::binary);
    if (!in)
        throw Error("Cannot open file \"" + Name + "\". " + std::strerror(errno));
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw Error("Cannot read file \"" + Name + "\". " + std::strerror(errno));
    return TMemoryStream(std::move(bytes));
}

}  // namespace quorel
