// Socket error texts and the errno mapping behind transport exceptions.
#include "net/sockerrors.h"

#include <gtest/gtest.h>
#include <cerrno>

namespace quorel {
namespace {

// This is the text given for any code without an entry. All three tests compare against it.
const char* const kNotWinSock = "Not a WinSock error.";

TEST(SockErrors, WinSockErrorText)
{
    // The table holds codes in the 10004 to 10093 range and the 11001 to 11004 range. The gaps in
    // between, such as 10010 or 10072, give kNotWinSock just like codes outside both ranges.
    const std::pair<int32_t, const char*> cases[] = {
        {10004, "Interrupted system call"},
        {10013, "Permission denied"},
        {10035, "Operation would block"},
        {10040, "Message too long"},
        {10047, "Address family not supported by protocol family"},
        {10048, "Address already in use"},
        {10049, "Can't assign requested address"},
        {10054, "Connection reset by peer"},
        {10058, "Can't send after socket shutdown"},
        {10059, "Too many references: can't splice"},
        {10071, "Too many levels of remote in path"},
        {10091, "Network sub-system is unusable"},
        {10092, "WinSock DLL cannot support this application"},
        {10093, "WinSock not initialized"},
        {11001, "Host not found"},
        {11004, "No Data"},
        // Codes outside the table, including the gaps inside its ranges.
        {0, kNotWinSock},
        {-1, kNotWinSock},
        {10000, kNotWinSock},
        {10010, kNotWinSock},
        {10072, kNotWinSock},
        {10090, kNotWinSock},
        {11000, kNotWinSock},
        {11005, kNotWinSock},
    };
    for (const auto& [code, text] : cases)
        EXPECT_EQ(WinSockErrorText(code), text) << code;
}

TEST(SockErrors, ErrnoGivesTheTextOfTheSameMeaning)
{
    // Different errno values with the same meaning share one text. EAGAIN and EWOULDBLOCK, EACCES
    // and EPERM, and ENOBUFS and ENOMEM each give the same text. Values with no mapping, such as 0
    // and ENOENT, give kNotWinSock.
    const std::pair<int, const char*> cases[] = {
        {EAGAIN, "Operation would block"},
        {EWOULDBLOCK, "Operation would block"},
        {EADDRINUSE, "Address already in use"},
        {EADDRNOTAVAIL, "Can't assign requested address"},
        {EMSGSIZE, "Message too long"},
        {ECONNREFUSED, "Connection refused"},
        {ENETUNREACH, "Network is unreachable"},
        {EHOSTUNREACH, "No route to host"},
        {EACCES, "Permission denied"},
        {EPERM, "Permission denied"},
        {ENOBUFS, "No buffer space available"},
        {ENOMEM, "No buffer space available"},
        {EMFILE, "Too many open files"},
        {EBADF, "Bad file number"},
        {EINVAL, "Invalid argument"},
        {0, kNotWinSock},
        {ENOENT, kNotWinSock},
    };
    for (const auto& [error, text] : cases)
        EXPECT_EQ(SocketErrorText(error), text) << error;
}

TEST(SockErrors, EveryMappedErrnoLandsInTheTable)
{
    // A result of 0 means the errno has no mapping. Every nonzero result for errno 1 to 199 must
    // have its own entry in the table.
    for (int error = 1; error < 200; ++error) {
        const int32_t code = WinSockErrorFromErrno(error);
        if (code != 0) {
            EXPECT_NE(WinSockErrorText(code), kNotWinSock) << error << " -> " << code;
        }
    }
}

}  // namespace
}  // namespace quorel
