// Where to send SIP requests for a server given as a name without a port: the
// "_sip._udp" service records of the name, in the order a client tries them (lowest
// priority first, by weighted chance within one priority), each target's IPv4 addresses
// on the record's port; without records, the name's own addresses on port 5060.
//
// Lookups block until the name servers answer or the timeout passes, so they are meant
// for account set-up and a transaction's failover, never under a list or call lock. A
// resolver is used by one thread at a time; different resolvers are independent.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace quorel {

// One service record of a name.
struct TSrvRecord {
    std::string Target;
    int32_t Port = 0;
    int32_t Priority = 0;
    int32_t Weight = 0;
};

// One place to send to.
struct TSipTarget {
    std::string IP;
    int32_t Port = 0;
    bool operator==(const TSipTarget&) const = default;
};

struct TResolverOptions {
    // Name servers as "address" or "address:port", tried in order; none means the
    // system's (resolv.conf).
    std::vector<std::string> Servers;
    // How long one query waits for each name server before it gives up on it.
    std::chrono::milliseconds Timeout{2000};
    int32_t Tries = 2;
    // Seeds the weighted choice among records of one priority; 0 picks a random seed.
    uint32_t Seed = 0;
};

// Orders Records as RFC 2782 asks a client to try them: by priority, and within one
// priority by a running-sum draw over the weights from Random (records of weight zero
// are first in line for the draw, so they are rarely chosen before the others).
std::vector<TSrvRecord> OrderSrvRecords(std::vector<TSrvRecord> Records, std::mt19937& Random);

class TSrvResolver {
public:
    // Throws Error when the resolver library cannot start or a server is not an address.
    explicit TSrvResolver(const TResolverOptions& Options = {});
    ~TSrvResolver();
    TSrvResolver(const TSrvResolver&) = delete;
    TSrvResolver& operator=(const TSrvResolver&) = delete;

    // The "_sip._udp" records of Domain in the order to try them; none when the name has
    // none, does not exist or the name servers do not answer. A single record whose target
    // is "." says the service is not offered there: none too.
    std::vector<TSrvRecord> LookupSrv(const std::string& Domain);

    // The IPv4 addresses of Host as dotted quads (a dotted quad gives itself); none when it
    // has none.
    std::vector<std::string> LookupAddresses(const std::string& Host);

    // Every place to send to for a server given as Name without a port, in order: each
    // service record's addresses on its port, else Name's addresses on port 5060.
    std::vector<TSipTarget> ResolveServer(const std::string& Name);

private:
    struct TChannel;
    std::unique_ptr<TChannel> FChannel;
    std::mt19937 FRandom;
};

}  // namespace quorel
