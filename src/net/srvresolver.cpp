/*
 * Resolves a SIP server name into an ordered list of IPv4 address and port targets with c-ares.
 * Each TSrvResolver owns one channel. A lookup queues a query whose callback appends to a vector
 * on the caller's stack, then RunQueries drives the channel with poll on the calling thread until
 * nothing is pending, so the vector is complete when the lookup returns. ResolveServer asks
 * LookupSrv for "_sip._udp" records, which OrderSrvRecords orders using the resolver's own
 * generator, then resolves each target with LookupAddresses. Library set-up runs once per process,
 * before the first channel is made.
 */
#include "net/srvresolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "base/error.h"
#include "net/iputils.h"

namespace quorel {

namespace {

// Used only when the name has no service records.
constexpr int32_t kDefaultSipPort = 5060;

// The static is initialised exactly once, even when threads race on the first call. A failed
// status is kept as well, so every later resolver construction throws the same error.
void InitLibrary()
{
    // c-ares asks for its process-wide set-up before the first channel; once is enough.
    static const int status = ares_library_init(ARES_LIB_INIT_ALL);
    if (status != ARES_SUCCESS)
        throw Error(std::string("The name resolver cannot start: ") + ares_strerror(status));
}

// Runs the channel's queries until each has been answered or has timed out; their
// callbacks run on this thread.
void RunQueries(ares_channel Channel)
{
    // Each turn asks c-ares which sockets it waits on, polls them and feeds the results back. The
    // loop ends only when no socket is wanted, that is, when every queued query has had its
    // callback.
    for (;;) {
        ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
        // bits holds one readable and one writable flag per slot. Slots with neither flag are
        // skipped, so fds is packed with only the sockets c-ares wants.
        const int bits = ares_getsock(Channel, sockets, ARES_GETSOCK_MAXNUM);
        pollfd fds[ARES_GETSOCK_MAXNUM];
        nfds_t count = 0;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short events = 0;
            if (ARES_GETSOCK_READABLE(bits, i))
                events |= POLLIN;
            if (ARES_GETSOCK_WRITABLE(bits, i))
                events |= POLLOUT;
            if (events != 0)
                fds[count++] = pollfd{sockets[i], events, 0};
        }
        if (count == 0)
            return;  // no query is waiting any more
        timeval wait{};
        const timeval* next = ares_timeout(Channel, nullptr, &wait);
        // ares_timeout gives the time until the next query's timeout, or null when there is none;
        // null falls back to one second. Example: 1 s and 500000 us give 1000 + 500 = 1500 ms.
        const int waitMs = next ? int(next->tv_sec * 1000 + next->tv_usec / 1000) : 1000;
        const int ready = poll(fds, count, waitMs);
        if (ready < 0 && errno == EINTR)
            continue;
        // On a poll timeout or failure, passing two bad sockets lets c-ares handle queries whose
        // time has run out, so they retry or fail. No other call on this path does that.
        if (ready <= 0) {
            ares_process_fd(Channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // timeouts
            continue;
        }
        for (nfds_t i = 0; i < count; ++i) {
            // Errors and hang-ups count as readable so that c-ares reads the socket, sees the
            // failure and retries or fails the query.
            const bool readable = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
            const bool writable = (fds[i].revents & POLLOUT) != 0;
            if (readable || writable)
                ares_process_fd(Channel, readable ? fds[i].fd : ARES_SOCKET_BAD,
                                writable ? fds[i].fd : ARES_SOCKET_BAD);
        }
    }
}

// Arg is the vector in LookupSrv. The callback runs only inside RunQueries on the same thread, so
// the vector is still alive. A failed or unparsable answer leaves it empty, which LookupSrv
// reports as no records. A null host becomes an empty target.
void OnSrvAnswer(void* Arg, int Status, int /*Timeouts*/, unsigned char* Answer, int Length)
{
    auto& records = *static_cast<std::vector<TSrvRecord>*>(Arg);
    if (Status != ARES_SUCCESS)
        return;
    ares_srv_reply* reply = nullptr;
    if (ares_parse_srv_reply(Answer, Length, &reply) != ARES_SUCCESS)
        return;
    for (const ares_srv_reply* r = reply; r; r = r->next)
        records.push_back(TSrvRecord{r->host ? r->host : "", r->port, r->priority, r->weight});
    // Every field has been copied into TSrvRecord, so the list c-ares allocated can be freed.
    ares_free_data(reply);
}

void OnHostAnswer(void* Arg, int Status, int /*Timeouts*/, hostent* Host)
{
    auto& addresses = *static_cast<std::vector<std::string>*>(Arg);
    // Any other family or a failed lookup adds nothing, so the caller sees an empty list.
    if (Status != ARES_SUCCESS || !Host || Host->h_addrtype != AF_INET)
        return;
    for (char** a = Host->h_addr_list; *a; ++a) {
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, *a, text, sizeof text))
            addresses.emplace_back(text);
    }
}

}  // namespace

// Example for one priority group with weights 10, 0 and 30: the partition gives 0, 10, 30 with
// total 40. The draw is uniform over 0..40 inclusive, and the running sums are 0, 10 and 40. A
// draw of 0 picks the weight-0 record (1/41), 1..10 picks weight 10 (10/41), and 11..40 picks
// weight 30 (30/41). The chosen record is removed and the draw repeats over the rest.
std::vector<TSrvRecord> OrderSrvRecords(std::vector<TSrvRecord> Records, std::mt19937& Random)
{
    std::stable_sort(Records.begin(), Records.end(),
                     [](const TSrvRecord& A, const TSrvRecord& B) { return A.Priority < B.Priority; });
    std::vector<TSrvRecord> ordered;
    ordered.reserve(Records.size());
    auto group = Records.begin();
    while (group != Records.end()) {
        // After the sort, equal priorities are contiguous, so this finds the end of the current
        // group.
        const auto groupEnd =
            std::find_if(group, Records.end(), [&](const TSrvRecord& R) { return R.Priority != group->Priority; });
        std::vector<TSrvRecord> left(group, groupEnd);
        // A group whose weights are all zero has a total of 0, so each draw is 0 and picks the
        // first record; the group keeps its sorted order.
        std::stable_partition(left.begin(), left.end(), [](const TSrvRecord& R) { return R.Weight == 0; });
        while (!left.empty()) {
            int64_t total = 0;
            for (const TSrvRecord& r : left)
                total += r.Weight;
            const int64_t draw = std::uniform_int_distribution<int64_t>(0, total)(Random);
            int64_t running = 0;
            auto chosen = left.begin();
            for (auto it = left.begin(); it != left.end(); ++it) {
                running += it->Weight;
                if (running >= draw) {
                    chosen = it;
                    break;
                }
            }
            ordered.push_back(*chosen);
            left.erase(chosen);
        }
        group = groupEnd;
    }
    return ordered;
}

// Destroys the channel only if ares_init_options set it. As a member already built when the
// constructor body runs, it is also destroyed when the constructor throws later.
struct TSrvResolver::TChannel {
    ares_channel Channel = nullptr;
    ~TChannel()
    {
        if (Channel)
            ares_destroy(Channel);
    }
};

TSrvResolver::TSrvResolver(const TResolverOptions& Options)
    : FChannel(std::make_unique<TChannel>()), FRandom(Options.Seed != 0 ? Options.Seed : std::random_device{}())
{
    InitLibrary();
    ares_options options{};
    options.timeout = int(Options.Timeout.count());
    options.tries = Options.Tries;
    // The mask names only the timeout in milliseconds and the try count, so c-ares reads just
    // those two fields of options.
    const int status = ares_init_options(&FChannel->Channel, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
    if (status != ARES_SUCCESS)
        throw Error(std::string("The name resolver cannot start: ") + ares_strerror(status));
    if (!Options.Servers.empty()) {
        std::string list;
        // Joins the entries with commas. Example: {"a", "b:53"} becomes "a,b:53".
        for (const std::string& server : Options.Servers) {
            if (!list.empty())
                list += ',';
            list += server;
        }
        if (ares_set_servers_ports_csv(FChannel->Channel, list.c_str()) != ARES_SUCCESS)
            throw Error("Not a name server address: " + list);
    }
}

TSrvResolver::~TSrvResolver() = default;

std::vector<TSrvRecord> TSrvResolver::LookupSrv(const std::string& Domain)
{
    std::vector<TSrvRecord> records;
    // A name that is empty or that IsDottedQuad accepts sends no query.
    if (Domain.empty() || IsDottedQuad(Domain))
        return records;
    // The return value is not checked; failures arrive through OnSrvAnswer's status and leave
    // records empty.
    ares_query(FChannel->Channel, ("_sip._udp." + Domain).c_str(), C_IN, T_SRV, OnSrvAnswer, &records);
    RunQueries(FChannel->Channel);
    // An empty target also covers a record whose host was null.
    if (records.size() == 1 && (records[0].Target.empty() || records[0].Target == "."))
        return {};
    return OrderSrvRecords(std::move(records), FRandom);
}

std::vector<std::string> TSrvResolver::LookupAddresses(const std::string& Host)
{
    // Returns the literal without any query, including when it appears as a service record's
    // target.
    if (IsDottedQuad(Host))
        return {Host};
    std::vector<std::string> addresses;
    if (Host.empty())
        return addresses;
    ares_gethostbyname(FChannel->Channel, Host.c_str(), AF_INET, OnHostAnswer, &addresses);
    RunQueries(FChannel->Channel);
    return addresses;
}

// Targets that resolve to no address contribute nothing, so the result can be empty even when
// records exist. Order follows the records, then each target's address order.
std::vector<TSipTarget> TSrvResolver::ResolveServer(const std::string& Name)
{
    std::vector<TSipTarget> targets;
    const std::vector<TSrvRecord> records = LookupSrv(Name);
    if (records.empty()) {
        for (const std::string& ip : LookupAddresses(Name))
            targets.push_back(TSipTarget{ip, kDefaultSipPort});
        return targets;
    }
    // With records, the name's own addresses are not a fallback: the records say where
    // the service is.
    for (const TSrvRecord& record : records)
        for (const std::string& ip : LookupAddresses(record.Target))
            targets.push_back(TSipTarget{ip, record.Port});
    return targets;
}

}  // namespace quorel
