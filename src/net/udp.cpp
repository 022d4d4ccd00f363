// TUdpSocket on POSIX sockets: the thread polls the socket together with the read end
// of a wake-up pipe, takes one datagram per turn and fires the keep-alive when due.
#include "net/udp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/error.h"
#include "base/threadpriority.h"
#include "net/sockerrors.h"

namespace quorel {

namespace {

using Clock = std::chrono::steady_clock;

void CloseFd(int& AFd)
{
    if (AFd >= 0)
        ::close(AFd);
    AFd = -1;
}

// Also close-on-exec: programs the process starts must not inherit the socket or pipe.
bool SetNonBlocking(int AFd)
{
    const int flags = ::fcntl(AFd, F_GETFL);
    return flags >= 0 && ::fcntl(AFd, F_SETFL, flags | O_NONBLOCK) == 0 && ::fcntl(AFd, F_SETFD, FD_CLOEXEC) == 0;
}

bool WouldBlock(int AErrno)
{
    return AErrno == EAGAIN || AErrno == EWOULDBLOCK || AErrno == EINTR;
}

bool SetIntOption(int ASocket, int AName, int AValue)
{
    return ::setsockopt(ASocket, SOL_SOCKET, AName, &AValue, sizeof AValue) == 0;
}

// A non-blocking IPv4 datagram socket with a small send buffer and a receive buffer that
// rides out bursts, bound to 0.0.0.0:APort. Without address reuse: a datagram port shared
// by two sockets delivers each datagram to one of them, so a second program on our port
// would take our calls (or our media); it gets "bind failed" instead.
int CreateUdpSocket(int32_t APort)
{
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0)
        throw Error("WSASocket failed");
    if (!SetNonBlocking(s)) {
        CloseFd(s);
        throw Error("WSASocket failed");
    }
    if (!SetIntOption(s, SO_RCVBUF, TUdpSocket::kReceiveSocketBufferBytes) ||
        !SetIntOption(s, SO_SNDBUF, TUdpSocket::kSocketBufferBytes)) {
        CloseFd(s);
        throw Error("setsockopt failed");
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(static_cast<uint16_t>(APort));
    // A port outside 0..65535 would silently bind another one.
    if (APort < 0 || APort > 65535 || ::bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        CloseFd(s);
        throw Error("bind failed");
    }
    return s;
}

// Runs one step of the loop; whatever it throws is dropped so that reception goes on.
template <typename F>
void Guarded(F&& AStep)
{
    try {
        AStep();
    } catch (...) {
    }
}

}  // namespace

TUdpSocket::TUdpSocket(int32_t ALocalPort, TOnReceive AOnReceive, TOnKeepAliveTimer AOnKeepAliveTimer,
                       TUdpSocketTimers ATimers)
    : FOnReceive(std::move(AOnReceive)), FOnKeepAliveTimer(std::move(AOnKeepAliveTimer)), FTimers(ATimers)
{
    FSocket = CreateUdpSocket(ALocalPort);
    Start();
}

TUdpSocket::TUdpSocket(TUdpPortHold Held, TOnReceive AOnReceive, TOnKeepAliveTimer AOnKeepAliveTimer,
                       TUdpSocketTimers ATimers)
    : FOnReceive(std::move(AOnReceive)), FOnKeepAliveTimer(std::move(AOnKeepAliveTimer)), FTimers(ATimers)
{
    FSocket = std::exchange(Held.FSocket, -1);
    Start();
}

void TUdpSocket::Start()
{
    FTimers.KeepAliveInterval = std::max(FTimers.KeepAliveInterval, std::chrono::milliseconds(1));
    FTimers.IdleWakeUp = std::max(FTimers.IdleWakeUp, std::chrono::milliseconds(1));
    try {
        int fds[2];
        if (::pipe(fds) != 0)
            throw Error(SocketErrorText(errno));
        FWakeRead = fds[0];
        FWakeWrite = fds[1];
        if (!SetNonBlocking(FWakeRead) || !SetNonBlocking(FWakeWrite))
            throw Error(SocketErrorText(errno));
        try {
            FThread = std::thread([this] { Execute(); });
        } catch (const std::system_error& e) {
            throw Error(e.what());
        }
    } catch (...) {
        CloseFd(FWakeRead);
        CloseFd(FWakeWrite);
        CloseFd(FSocket);
        throw;
    }
}

TUdpSocket::~TUdpSocket()
{
    FTerminated.store(true);
    const char wake = 0;
    (void)!::write(FWakeWrite, &wake, 1);
    FThread.join();
    // Closed only now, so no receive ever runs on a closed socket.
    CloseFd(FSocket);
    CloseFd(FWakeRead);
    CloseFd(FWakeWrite);
}

TUdpPortHold::TUdpPortHold(int32_t APort) : FSocket(CreateUdpSocket(APort)), FPort(APort)
{
}

TUdpPortHold::~TUdpPortHold()
{
    CloseFd(FSocket);
}

TUdpPortHold::TUdpPortHold(TUdpPortHold&& Other) noexcept
    : FSocket(std::exchange(Other.FSocket, -1)), FPort(Other.FPort)
{
}

TUdpPortHold& TUdpPortHold::operator=(TUdpPortHold&& Other) noexcept
{
    if (this != &Other) {
        CloseFd(FSocket);
        FSocket = std::exchange(Other.FSocket, -1);
        FPort = Other.FPort;
    }
    return *this;
}

void CloseUdpSocket(std::unique_ptr<TUdpSocket> Socket)
{
    if (!Socket)
        return;
    if (!Socket->OnOwnThread()) {
        Socket.reset();
        return;
    }
    // Once the running callback returns, the thread calls none again: its owner is gone.
    Socket->FTerminated.store(true);
    std::thread([socket = std::move(Socket)]() mutable { socket.reset(); }).detach();
}

bool UdpPortTaken(int32_t APort)
{
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;  // nothing learnt: the bind that follows reports the error
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(static_cast<uint16_t>(APort));
    const bool taken = ::bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 && errno == EADDRINUSE;
    CloseFd(s);
    return taken;
}

int32_t TUdpSocket::LocalPort() const
{
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(FSocket, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return 0;
    return ntohs(local.sin_port);
}

void TUdpSocket::Execute()
{
    // RTP wants the packets off the socket with the least delay.
    RaiseThreadPriority(0);
    uint8_t buffer[kReceiveBufferBytes];
    pollfd fds[2] = {{FSocket, POLLIN, 0}, {FWakeRead, POLLIN, 0}};
    auto nextKeepAlive = Clock::now() + FTimers.KeepAliveInterval;
    while (!FTerminated.load()) {
        auto timeout = FTimers.IdleWakeUp;
        if (FOnKeepAliveTimer) {
            const auto due = std::chrono::ceil<std::chrono::milliseconds>(nextKeepAlive - Clock::now());
            timeout = std::clamp(due, std::chrono::milliseconds(0), timeout);
        }
        fds[0].revents = 0;
        const int ready = ::poll(fds, 2, static_cast<int>(timeout.count()));
        if (FTerminated.load())
            break;
        if (ready > 0 && (fds[0].revents & (POLLIN | POLLERR)) != 0)
            Guarded([&] { HandleDatagram(buffer); });
        if (FTerminated.load())
            break;  // the callback may have closed the socket
        if (FOnKeepAliveTimer && Clock::now() >= nextKeepAlive) {
            nextKeepAlive += FTimers.KeepAliveInterval;
            // After a slow callback the ticks start afresh instead of piling up.
            if (nextKeepAlive <= Clock::now())
                nextKeepAlive = Clock::now() + FTimers.KeepAliveInterval;
            Guarded([&] { FOnKeepAliveTimer(); });
        }
    }
}

// Takes exactly one datagram off the socket. One that does not fit the buffer is
// dropped with "Message too long", as is any other receive failure.
void TUdpSocket::HandleDatagram(uint8_t* ABuffer)
{
    sockaddr_in from{};
    iovec part{ABuffer, static_cast<size_t>(kReceiveBufferBytes)};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    const ssize_t received = ::recvmsg(FSocket, &message, 0);
    if (received < 0) {
        if (WouldBlock(errno))
            return;
        throw Error(SocketErrorText(errno));
    }
    if ((message.msg_flags & MSG_TRUNC) != 0)
        throw Error(WinSockErrorText(kWsaEMessageTooLong));
    if (received == 0 || !FOnReceive)
        return;
    char ip[INET_ADDRSTRLEN] = "0.0.0.0";
    ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    FOnReceive(ip, ntohs(from.sin_port), ABuffer, static_cast<int32_t>(received));
}

void TUdpSocket::Send(const std::string& IP, int32_t Port, const void* Buffer, int32_t Size)
{
    if (IP.empty() || IP == "0.0.0.0")
        return;
    // inet_addr's "no address" value is also the broadcast address, which is refused.
    const in_addr_t address = ::inet_addr(IP.c_str());
    if (address == INADDR_NONE || IP.find('\0') != std::string::npos)
        throw Error("IP address is incorrect");
    if (Port < 0 || Port > 65535 || Size < 0)
        throw Error(WinSockErrorText(kWsaEInvalidArgument));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = address;
    to.sin_port = htons(static_cast<uint16_t>(Port));
    const ssize_t sent =
        ::sendto(FSocket, Buffer, static_cast<size_t>(Size), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent < 0 && !WouldBlock(errno))
        throw Error(SocketErrorText(errno));
}

}  // namespace quorel
