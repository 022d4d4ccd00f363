// Socket error texts. Transport exceptions carry the classic WinSock sentences
// ("Message too long", "Address already in use", ...); POSIX errno values are first
// mapped to the WinSock code of the same meaning.
#pragma once

#include <cstdint>
#include <string>

namespace quorel {

constexpr int32_t kWsaEWouldBlock = 10035;
constexpr int32_t kWsaEInvalidArgument = 10022;
constexpr int32_t kWsaEMessageTooLong = 10040;

// English text for a WinSock error code; unknown codes give "Not a WinSock error.".
std::string WinSockErrorText(int32_t Code);

// The WinSock code with the meaning of an errno value; 0 when there is none.
int32_t WinSockErrorFromErrno(int AErrno);

// WinSockErrorText(WinSockErrorFromErrno(AErrno)).
std::string SocketErrorText(int AErrno);

}  // namespace quorel
