// IPv4 address helpers: which local address this host presents to a server, and host
// names turned into dotted quads. Free functions without state, callable from any
// thread; none of them throws. They may block on name resolution, so they are meant for
// account set-up and message handling, never per RTP packet.
#pragma once

#include <string>
#include <vector>

namespace quorel {

// The host's first non-loopback IPv4 address (by looking up its own host name), else
// "127.0.0.1" when only loopback addresses are listed, else "" when the lookup fails.
std::string GetLocalIP();

// The local address the host would send from to reach RemoteIP (a dotted quad). Falls
// back to GetLocalIP when the host has no interface besides loopback, when the route
// cannot be found, or when it leads through loopback.
std::string GetLocalIPFor(const std::string& RemoteIP);

// The first IPv4 address of Name as a dotted quad (a dotted quad gives itself); Name
// itself when it cannot be resolved.
std::string ResolveHost(const std::string& Name);

// Whether Text is an IPv4 address written as a dotted quad.
bool IsDottedQuad(const std::string& Text);

// As ResolveHost, but "" when Name cannot be resolved.
std::string ResolveHostOrEmpty(const std::string& Name);

// Every IPv4 address of Name as dotted quads, in the resolver's order (a dotted quad gives
// itself); none when it cannot be resolved.
std::vector<std::string> ResolveHostAll(const std::string& Name);

// The choice GetLocalIP makes from a host's address list: the first address that is not
// "127.0.0.1", else "127.0.0.1" when the list has it, else "".
std::string FirstNonLoopbackIP(const std::vector<std::string>& AAddresses);

}  // namespace quorel
