// Address helpers against this host's own resolver, interfaces and routing table.
#include "net/iputils.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quorel {
namespace {

bool IsDottedQuad(const std::string& AText)
{
    in_addr address{};
    return inet_pton(AF_INET, AText.c_str(), &address) == 1;
}

struct TInterfaceAddress {
    in_addr Address;
    in_addr Mask;
};

std::vector<TInterfaceAddress> NonLoopbackIPv4()
{
    std::vector<TInterfaceAddress> result;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return result;
    for (const ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
        if (p->ifa_addr == nullptr || p->ifa_netmask == nullptr || p->ifa_addr->sa_family != AF_INET)
            continue;
        const auto address = reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr;
        if ((ntohl(address.s_addr) >> 24) == 127)
            continue;
        result.push_back({address, reinterpret_cast<const sockaddr_in*>(p->ifa_netmask)->sin_addr});
    }
    freeifaddrs(list);
    return result;
}

std::string Text(in_addr AAddress)
{
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &AAddress, text, sizeof text);
    return text;
}

TEST(IpUtils, ResolveHost)
{
    const std::string tooLong(256, 'a');
    const std::string withNul("localhost\0x", 11);
    struct TCase {
        std::string Name;
        std::string Resolved;  // "" when the name cannot be resolved
    };
    const TCase cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"192.0.2.77", "192.0.2.77"},
        {"localhost", "127.0.0.1"},
        {"no-such-host.invalid", ""},
        {tooLong, ""},
        {withNul, ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(ResolveHostOrEmpty(c.Name), c.Resolved);
        EXPECT_EQ(ResolveHost(c.Name), c.Resolved.empty() ? c.Name : c.Resolved);
        // The whole list starts with the first address and is empty exactly when that is.
        const auto all = ResolveHostAll(c.Name);
        EXPECT_EQ(all.empty() ? std::string() : all.front(), c.Resolved);
    }
}

TEST(IpUtils, FirstNonLoopbackIP)
{
    struct TCase {
        std::vector<std::string> Addresses;
        std::string Chosen;
    };
    const TCase cases[] = {
        {{"127.0.0.1", "192.168.1.5"}, "192.168.1.5"},
        {{"10.0.0.7", "192.168.1.5"}, "10.0.0.7"},
        {{"127.0.0.1", "127.0.0.1"}, "127.0.0.1"},
        {{"127.0.0.1"}, "127.0.0.1"},
        {{}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FirstNonLoopbackIP(c.Addresses), c.Chosen);
}

// The IPv4 addresses this host's name resolves to, as the system resolver gives them.
std::vector<std::string> HostNameAddresses()
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return {};
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &list) != 0)
        return {};
    std::vector<std::string> result;
    for (const addrinfo* p = list; p != nullptr; p = p->ai_next)
        result.push_back(Text(reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr));
    freeaddrinfo(list);
    return result;
}

// The local address is the first address the host's name resolves to other than
// 127.0.0.1, or 127.0.0.1 when the name resolves to nothing else (as on a host whose
// name is listed beside localhost); it is empty only when the name does not resolve.
TEST(IpUtils, GetLocalIPIsTheHostNamesFirstAddressOffLoopback)
{
    const std::vector<std::string> addresses = HostNameAddresses();
    std::string expected;
    for (const std::string& address : addresses) {
        expected = address;
        if (address != "127.0.0.1")
            break;
    }
    EXPECT_EQ(GetLocalIP(), expected);
    if (!addresses.empty()) {
        EXPECT_TRUE(IsDottedQuad(GetLocalIP()));
    }
}

// Loopback destinations and text that is no address fall back to the host-name method.
TEST(IpUtils, GetLocalIPForFallsBackToHostNameMethod)
{
    const std::string local = GetLocalIP();
    for (const std::string remote : {"127.0.0.1", "127.0.0.2", "not-an-address", ""})
        EXPECT_EQ(GetLocalIPFor(remote), local) << remote;
}

TEST(IpUtils, GetLocalIPForPicksTheInterfaceOnTheRoute)
{
    const auto interfaces = NonLoopbackIPv4();
    if (interfaces.empty())
        GTEST_SKIP() << "no interface besides loopback";
    for (const auto& i : interfaces) {
        const std::string own = Text(i.Address);
        EXPECT_EQ(GetLocalIPFor(own), own);
        // Another host on the same subnet is reached through the same interface.
        in_addr neighbour{};
        neighbour.s_addr = (i.Address.s_addr & i.Mask.s_addr) | htonl(1);
        if (neighbour.s_addr != i.Address.s_addr && ~ntohl(i.Mask.s_addr) > 1) {
            EXPECT_EQ(GetLocalIPFor(Text(neighbour)), own) << Text(neighbour);
        }
    }
}

}  // namespace
}  // namespace quorel
