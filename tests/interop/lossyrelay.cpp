// The lab's lossy link.
#include "interop/lossyrelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <vector>

namespace quorel::lab {
namespace {

using TClock = std::chrono::steady_clock;

// A UDP socket on 127.0.0.1 at any free port; its port goes to Port.
int BindLoopback(int& Port)
{
    // SOCK_CLOEXEC keeps the relay's sockets out of the children that the lab spawns.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Port 0 was bound, so getsockname reads back the port the kernel chose.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0)
            close(fd);
        throw std::runtime_error("the relay cannot bind a UDP socket");
    }
    Port = ntohs(addr.sin_port);
    return fd;
}

// A datagram waiting for its release time: the socket it leaves from, where it goes, and its
// bytes.
struct THeld {
    int Socket;
    sockaddr_in To;
    std::string Bytes;
};

uint64_t Key(const sockaddr_in& Address)
{
    return uint64_t(ntohl(Address.sin_addr.s_addr)) << 16 | ntohs(Address.sin_port);
}

}  // namespace

TLossyRelay::TLossyRelay(const std::string& ServerIP, int ServerPort, TLoss Loss, uint32_t Seed)
    : FServerIP(ServerIP), FServerPort(ServerPort), FLoss(Loss), FGenerators{std::mt19937(Seed), std::mt19937(Seed + 1)}
{
    // Bound before the thread starts, so Port() is valid as soon as the constructor returns.
    FPhoneSocket = BindLoopback(FPhonePort);
    if (pipe(FWake) != 0)
        throw std::runtime_error("the relay cannot make a pipe");
    FThread = std::thread([this] { Run(); });
}

TLossyRelay::~TLossyRelay()
{
    const char stop = 0;
    // Joining could block for ever if the wake byte was not written, so the thread is detached
    // instead.
    if (write(FWake[1], &stop, 1) != 1)
        FThread.detach();
    else
        FThread.join();
    for (int fd : {FPhoneSocket, FWake[0], FWake[1]})
        close(fd);
    for (const auto& [key, side] : FSides)
        close(side.Socket);
}

int TLossyRelay::ServerSidePort(int PhonePort)
{
    // Key reads only the address and the port, so the family can stay unset.
    sockaddr_in phone{};
    phone.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    phone.sin_port = htons(uint16_t(PhonePort));
    std::lock_guard lock(FLock);
    const auto found = FSides.find(Key(phone));
    return found == FSides.end() ? 0 : found->second.Port;
}

void TLossyRelay::SetServerPort(int ServerPort)
{
    std::lock_guard lock(FLock);
    FServerPort = ServerPort;
}

void TLossyRelay::SetLoss(TLoss Loss)
{
    std::lock_guard lock(FLock);
    FLoss = Loss;
}

void TLossyRelay::SetFilter(TFilter Drop)
{
    std::lock_guard lock(FLock);
    FFilter = std::move(Drop);
}

TLossyRelay::TFate TLossyRelay::Draw(std::mt19937& Generator, TLoss Loss)
{
    // Both draws are taken for every datagram, so one datagram's fate does not shift the
    // next one's.
    const auto drop = uint32_t(Generator());
    const auto delay = uint32_t(Generator());
    // Drop when the 32-bit draw falls below DropRate times 2^32: a rate of 0.1 drops draws under
    // about 429496730. The delay is delay % (MaxDelayMs + 1), so 40 gives 0..40 ms.
    return {double(drop) < Loss.DropRate * 4294967296.0,
            Loss.MaxDelayMs > 0 ? int(delay % uint32_t(Loss.MaxDelayMs + 1)) : 0};
}

void TLossyRelay::Run()
{
    sockaddr_in server{};
    server.sin_family = AF_INET;
    // The address is parsed once; the port is taken from FServerPort for each datagram, so
    // SetServerPort takes effect at once.
    inet_pton(AF_INET, FServerIP.c_str(), &server.sin_addr);
    std::multimap<TClock::time_point, THeld> held;  // by the time each is let go

    for (;;) {
        int timeout = -1;
        if (!held.empty()) {
            // Rounded up so that poll does not wake just before the earliest datagram is due and
            // spin; a time already past becomes 0.
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(held.begin()->first - TClock::now());
            timeout = int(std::max<int64_t>(0, wait.count()));
        }
        // The wake pipe, the phones' socket, then each phone's socket on the server's side.
        std::vector<pollfd> fds{{FWake[0], POLLIN, 0}, {FPhoneSocket, POLLIN, 0}};
        // The sides are copied in the same order as their descriptors are added, so fds[i] belongs
        // to sides[i - 2]; the copy lets the map grow while poll waits.
        std::vector<TSide> sides;
        {
            std::lock_guard lock(FLock);
            for (const auto& [key, side] : FSides) {
                fds.push_back({side.Socket, POLLIN, 0});
                sides.push_back(side);
            }
        }
        if (poll(fds.data(), fds.size(), timeout) < 0)
            continue;
        // Any event on the wake pipe ends the thread, and datagrams still held are never sent.
        if (fds[0].revents)
            return;
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            const TDirection direction = i == 1 ? dToServer : dToPhone;
            char buf[65536];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(fds[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0)
                continue;
            // Counted before the fate is known, so Received counts dropped datagrams too.
            ++FReceived[direction];
            const std::string bytes(buf, size_t(n));
            TFate fate;
            bool filtered;
            int sideSocket = -1;
            {
                std::lock_guard lock(FLock);
                // The draw is taken even for a datagram that the filter or the black hole drops,
                // so it still uses up its place in the generator's sequence.
                fate = Draw(FGenerators[direction], FLoss);
                filtered = FFilter && FFilter(direction, bytes);
                server.sin_port = htons(uint16_t(FServerPort));
                if (direction == dToServer) {
                    auto found = FSides.find(Key(from));
                    // A phone's first datagram opens its server-side socket even if that datagram
                    // is then dropped, so ServerSidePort knows the phone from then on.
                    if (found == FSides.end()) {
                        TSide side{-1, 0, from};
                        side.Socket = BindLoopback(side.Port);
                        found = FSides.emplace(Key(from), side).first;
                    }
                    sideSocket = found->second.Socket;
                }
            }
            if (fate.Drop || filtered || FBlackHole) {
                ++FDropped[direction];
                continue;
            }
            // A phone's datagram leaves from its own socket to the server; the server's
            // leaves from the phones' socket to the phone that socket stands for.
            held.emplace(TClock::now() + std::chrono::milliseconds(fate.DelayMs),
                         direction == dToServer ? THeld{sideSocket, server, bytes}
                                                : THeld{FPhoneSocket, sides[i - 2].Phone, bytes});
        }
        const auto now = TClock::now();
        // The multimap keeps datagrams due at the same time in the order they came, and sends
        // every one already due.
        while (!held.empty() && held.begin()->first <= now) {
            const THeld& out = held.begin()->second;
            sendto(out.Socket, out.Bytes.data(), out.Bytes.size(), 0, reinterpret_cast<const sockaddr*>(&out.To),
                   sizeof out.To);
            held.erase(held.begin());
        }
    }
}

}  // namespace quorel::lab
