// Address helpers on the system resolver (getaddrinfo), the interface list (getifaddrs)
// and the routing table, asked through a connected UDP socket that never sends.
#include "net/iputils.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <set>

namespace quorel {

namespace {

constexpr size_t kMaxHostNameLength = 255;
const char* const kLoopbackIP = "127.0.0.1";

std::string DottedQuad(const in_addr& AAddress)
{
    const auto* b = reinterpret_cast<const unsigned char*>(&AAddress.s_addr);
    char text[16];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return text;
}

// Every IPv4 address of AName in the resolver's order; none when it cannot be resolved.
std::vector<std::string> LookUpIPv4(const std::string& AName)
{
    if (AName.empty() || AName.size() > kMaxHostNameLength || AName.find('\0') != std::string::npos)
        return {};
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;  // one entry per address
    addrinfo* found = nullptr;
    if (::getaddrinfo(AName.c_str(), nullptr, &hints, &found) != 0)
        return {};
    std::vector<std::string> addresses;
    for (const addrinfo* p = found; p != nullptr; p = p->ai_next) {
        if (p->ai_family == AF_INET && p->ai_addr != nullptr)
            addresses.push_back(DottedQuad(reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr));
    }
    ::freeaddrinfo(found);
    return addresses;
}

// Interfaces that carry an IPv4 address, loopback included; -1 when they cannot be listed.
int CountIPv4Interfaces()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return -1;
    std::set<std::string> names;
    for (const ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
        if (p->ifa_addr != nullptr && p->ifa_addr->sa_family == AF_INET && p->ifa_name != nullptr)
            names.insert(p->ifa_name);
    }
    ::freeifaddrs(list);
    return static_cast<int>(names.size());
}

// The source address the routing table picks for ARemoteIP. Connecting a UDP socket
// only chooses the route; nothing is sent.
std::string RoutedLocalIP(const std::string& ARemoteIP)
{
    if (ARemoteIP.find('\0') != std::string::npos)
        return "";
    const in_addr_t remote = ::inet_addr(ARemoteIP.c_str());
    if (remote == INADDR_NONE)
        return "";
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0)
        return "";
    std::string result;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = remote;
    to.sin_port = htons(9);  // any port will do for a route lookup
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) == 0)
        result = DottedQuad(local.sin_addr);
    ::close(s);
    return result;
}

}  // namespace

std::string FirstNonLoopbackIP(const std::vector<std::string>& AAddresses)
{
    std::string result;
    for (const auto& address : AAddresses) {
        result = address;
        if (address != kLoopbackIP)
            break;
    }
    return result;
}

std::string GetLocalIP()
{
    char name[kMaxHostNameLength + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return "";
    return FirstNonLoopbackIP(LookUpIPv4(name));
}

std::string GetLocalIPFor(const std::string& RemoteIP)
{
    std::string result;
    if (CountIPv4Interfaces() > 1)
        result = RoutedLocalIP(RemoteIP);
    if (result.empty() || result == kLoopbackIP || result == "0.0.0.0")
        result = GetLocalIP();
    return result;
}

std::string ResolveHost(const std::string& Name)
{
    const auto addresses = LookUpIPv4(Name);
    return addresses.empty() ? Name : addresses.front();
}

std::string ResolveHostOrEmpty(const std::string& Name)
{
    const auto addresses = LookUpIPv4(Name);
    return addresses.empty() ? std::string() : addresses.front();
}

std::vector<std::string> ResolveHostAll(const std::string& Name)
{
    return LookUpIPv4(Name);
}

}  // namespace quorel
