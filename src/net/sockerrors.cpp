// Socket error texts and the errno to WinSock code mapping.
#include "net/sockerrors.h"

#include <cerrno>

namespace quorel {

// A pure lookup with no state. Any code without a case goes to the default text, including the 0
// that WinSockErrorFromErrno returns for an errno it does not know. Example: kWsaEMessageTooLong
// (10040) gives "Message too long".
std::string WinSockErrorText(int32_t Code)
{
    switch (Code) {
    case 10004: return "Interrupted system call";
    case 10009: return "Bad file number";
    case 10013: return "Permission denied";
    case 10014: return "Bad address";
    case 10022: return "Invalid argument";
    case 10024: return "Too many open files";
    case 10035: return "Operation would block";
    case 10036: return "Operation now in progress";
    case 10037: return "Operation already in progress";
    case 10038: return "Socket operation on non-socket";
    case 10039: return "Destination address required";
    case 10040: return "Message too long";
    case 10041: return "Protocol wrong type for socket";
    case 10042: return "Protocol not available";
    case 10043: return "Protocol not supported";
    case 10044: return "Socket type not supported";
    case 10045: return "Operation not supported on socket";
    case 10046: return "Protocol family not supported";
    case 10047: return "Address family not supported by protocol family";
    case 10048: return "Address already in use";
    case 10049: return "Can't assign requested address";
    case 10050: return "Network is down";
    case 10051: return "Network is unreachable";
    case 10052: return "Network dropped connection on reset";
    case 10053: return "Software caused connection abort";
    case 10054: return "Connection reset by peer";
    case 10055: return "No buffer space available";
    case 10056: return "Socket is already connected";
    case 10057: return "Socket is not connected";
    case 10058: return "Can't send after socket shutdown";
    case 10059: return "Too many references: can't splice";
    case 10060: return "Connection timed out";
    case 10061: return "Connection refused";
    case 10062: return "Too many levels of symbolic links";
    case 10063: return "File name too long";
    case 10064: return "Host is down";
    case 10065: return "No route to host";
    case 10066: return "Directory not empty";
    case 10067: return "Too many processes";
    case 10068: return "Too many users";
    case 10069: return "Disc quota exceeded";
    case 10070: return "Stale NFS file handle";
    case 10071: return "Too many levels of remote in path";
    case 10091: return "Network sub-system is unusable";
    case 10092: return "WinSock DLL cannot support this application";
    case 10093: return "WinSock not initialized";
    case 11001: return "Host not found";
    case 11002: return "Non-authoritative host not found";
    case 11003: return "Non-recoverable error";
    case 11004: return "No Data";
    // Also reached for 0, so SocketErrorText on an errno with no mapping yields this sentence
    // rather than an empty string.
    default: return "Not a WinSock error.";
    }
}

// Maps by meaning, not by number. Several errno values fold into one code, so the mapping cannot
// be reversed: EACCES and EPERM both give 10013, EMFILE and ENFILE both give 10024, ENOBUFS and
// ENOMEM both give 10055. Any errno not listed gives 0.
int32_t WinSockErrorFromErrno(int AErrno)
{
    // EAGAIN and EWOULDBLOCK may be one value, so they cannot share a switch.
    if (AErrno == EAGAIN || AErrno == EWOULDBLOCK)
        return kWsaEWouldBlock;
    // EAGAIN and EWOULDBLOCK have already returned above, so neither can reach a case here. EINTR
    // still maps to its own code.
    switch (AErrno) {
    case EINTR: return 10004;
    case EBADF: return 10009;
    case EACCES:
    case EPERM: return 10013;  // a firewall refusing a datagram reports EPERM
    case EFAULT: return 10014;
    // The named constants are the ones the header exports, so a code derived from errno compares
    // equal to one a caller builds directly from the constant.
    case EINVAL: return kWsaEInvalidArgument;
    case EMFILE:
    case ENFILE: return 10024;
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case ENOTSOCK: return 10038;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return kWsaEMessageTooLong;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case ESOCKTNOSUPPORT: return 10044;
    case EOPNOTSUPP: return 10045;
    case EPFNOSUPPORT: return 10046;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case ECONNABORTED: return 10053;
    case ECONNRESET: return 10054;
    // Both conditions mean the system ran out of buffer memory, so both read "No buffer space
    // available".
    case ENOBUFS:
    case ENOMEM: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case ESHUTDOWN: return 10058;
    case ETOOMANYREFS: return 10059;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case ELOOP: return 10062;
    case ENAMETOOLONG: return 10063;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    case ENOTEMPTY: return 10066;
    case EUSERS: return 10068;
    case EDQUOT: return 10069;
    case ESTALE: return 10070;
    case EREMOTE: return 10071;
    // 0 has no case in WinSockErrorText and falls to its default.
    default: return 0;
    }
}

std::string SocketErrorText(int AErrno)
{
    // Example: ECONNREFUSED maps to 10061, which gives "Connection refused". An unmapped errno
    // maps to 0, which gives "Not a WinSock error.".
    return WinSockErrorText(WinSockErrorFromErrno(AErrno));
}

}  // namespace quorel
