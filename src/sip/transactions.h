// TTransactions: the engine's SIP transactions over UDP, as a table of what was sent and
// when it is due again. It owns no thread and reads no clock: the engine tells it what
// went out and what came in, with the time of its elapsed clock, and asks it what is due.
//
// Client side: every request the engine sends but ACK starts a transaction that sends the
// same bytes again from 500 ms on, doubling (INVITE without bound, the others up to 4 s),
// until a response: a provisional one stops an INVITE's copies and spaces the others 4 s
// apart, a final one ends them. An unanswered transaction is given up after 32 s. A final
// response that comes again later is absorbed; to an INVITE it brings the ACK again
// (RFC 3261 sections 17.1.1.2 and 17.1.2.2).
//
// Server side: every request but ACK is remembered with the last response the engine gave
// to it; the same request again (same Call-ID, CSeq and method, and the same top Via branch
// unless it is an INVITE) gets that response again and is not handled twice. A final
// response to an INVITE is sent again (500 ms doubling up to 4 s) until its ACK comes;
// after 32 s without one a 2xx is given up (RFC 3261 sections 17.2.1, 17.2.2 and 13.3.1.4).
//
// Transactions are known by Call-ID, CSeq number and method; a response also has to carry
// the branch of the request. All members may be called from any thread: FLock, a leaf lock,
// guards the table and is held only while it is read or changed.
//
// Each transaction's next deadline (its next copy, its giving up or its forgetting) is also
// kept in a set ordered by time, so that a run of the timers looks only at what is due and
// the next deadline is the set's first.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace quorel {

class TSipMessage;

class TTransactions {
public:
    using TTime = std::chrono::steady_clock::time_point;

    // The timer values RFC 3261 gives in its appendix A.
    static constexpr std::chrono::milliseconds kFirstInterval{500};     // T1
    static constexpr std::chrono::milliseconds kLongestInterval{4000};  // T2
    static constexpr std::chrono::milliseconds kGiveUpAfter{32000};     // 64 * T1
    // How long an INVITE stays known while it rings (ours after a provisional answer, the
    // far end's before our final one): longer than the calls' setup timeout.
    static constexpr std::chrono::seconds kProceedingKept{180};

    // One datagram to send again, to where it went the first time.
    struct TCopy {
        std::string Text;
        std::string IP;
        int32_t Port = 0;
    };
    // A transaction given up: the request's Call-ID and method, whether it was ours (a
    // request that got no answer) or the far end's (our 2xx to its INVITE, never
    // acknowledged), and where what went unanswered was sent.
    struct TGivenUp {
        std::string CallID;
        std::string Method;
        bool Server = false;
        std::string IP;
        int32_t Port = 0;
    };
    // What the engine does with a received message.
    enum TVerdict { tvHandle, tvAbsorb };

    // The engine is about to send Msg to IP:Port: a request starts a client transaction, a
    // response is kept with the request it answers, an ACK with the INVITE it acknowledges.
    // Returns the table's earliest deadline after the change (what a sleeping timer may
    // have to wake for), if any.
    std::optional<TTime> Sending(const TSipMessage& Msg, const std::string& IP, int32_t Port, TTime Now);
    // The send of Msg failed: the transaction it started is dropped.
    void NotSent(const TSipMessage& Msg);
    // Msg arrived. Absorbed: a copy of what was handled already; Resend then holds what it
    // gets again (our last response, our ACK).
    TVerdict Received(const TSipMessage& Msg, TTime Now, std::vector<TCopy>& Resend);
    // Handling the request Msg failed: a copy of it is handled afresh.
    void Forget(const TSipMessage& Msg);
    // What is due at Now: copies to send (Resend) and transactions given up (GivenUp).
    void Due(TTime Now, std::vector<TCopy>& Resend, std::vector<TGivenUp>& GivenUp);
    // The earliest time at which Due has something to do, if any.
    std::optional<TTime> NextDeadline();
    void Clear();
    // Whether an INVITE of ours in the dialog CallID has had no final answer yet.
    bool InviteInProgress(const std::string& CallID);
    // Transactions known, client and server.
    size_t Count();

private:
    // Call-ID, CSeq number, method.
    using TKey = std::tuple<std::string, std::string, std::string>;
    enum TClientState { ckTrying, ckProceeding, ckCompleted };
    struct TTimers {
        std::optional<TTime> Due;     // the deadline entered in FDeadlines, if any
        std::optional<TTime> Next;    // the next copy
        std::optional<TTime> GiveUp;  // given up, reported
        TTime Expires{};              // forgotten, silently
        std::chrono::milliseconds Interval{kFirstInterval};
        std::chrono::milliseconds Longest{kLongestInterval};
    };
    struct TClient {
        std::string Branch;
        TCopy Request;
        TCopy Ack;  // the ACK of its final answer (INVITE)
        TClientState State = ckTrying;
        TTimers Timers;
    };
    struct TServer {
        std::string Branch;
        TCopy Response;   // the last one; empty Text before any
        bool Ok = false;  // Response is a 2xx to an INVITE
        TTimers Timers;
    };

    // An entry of FDeadlines: when, whether of a server transaction, and its key (the key
    // object of FClients or FServers, which stays put while the transaction is kept).
    struct TDeadline {
        TTime When;
        bool Server = false;
        const TKey* Key = nullptr;
        bool operator<(const TDeadline& Other) const
        {
            if (When != Other.When)
                return When < Other.When;
            if (Server != Other.Server)
                return Other.Server;
            return std::less<const TKey*>()(Key, Other.Key);
        }
    };

    static TKey KeyOf(const TSipMessage& Msg);
    // The earliest time at which Timers has something to do.
    static TTime DeadlineOf(const TTimers& Timers);
    // Enters the deadline of the transaction at Key anew, after its timers changed.
    void Schedule(bool Server, const TKey& Key, TTimers& Timers);
    void Unschedule(bool Server, const TKey& Key, TTimers& Timers);
    // Erases a transaction together with its deadline.
    template <class TMap>
    typename TMap::iterator Erase(bool Server, TMap& Map, typename TMap::iterator It);
    std::optional<TTime> Earliest() const;
    void ClientResponse(TClient& Client, const TSipMessage& Msg, TTime Now);
    void ServerResponse(const TSipMessage& Msg, const std::string& IP, int32_t Port, TTime Now);
    // Whether Request is a copy of the request kept as Server.
    static bool SameRequest(const TServer& Server, const TSipMessage& Request, const std::string& Branch);
    // Sends Copy again when its time has come; false when it is to be given up or forgotten.
    static bool Step(TTimers& Timers, TTime Now, bool& GivenUp, bool& Resend);
    // Steps the due transaction at Key of Map (FClients or FServers), and enters its next
    // deadline or drops it.
    template <class TMap>
    void StepDue(bool Server, TMap& Map, const TKey& Key, TTime Now, std::vector<TCopy>& Resend,
                 std::vector<TGivenUp>& GivenUp);
    static const TCopy& CopyOf(const TClient& Client) { return Client.Request; }
    static const TCopy& CopyOf(const TServer& Server) { return Server.Response; }
    // Whether giving the transaction up is reported: every request of ours, and of the
    // far end's only those whose 2xx from us was never acknowledged.
    static bool Reported(const TClient& /*Client*/) { return true; }
    static bool Reported(const TServer& Server) { return Server.Ok; }

    std::mutex FLock;
    std::map<TKey, TClient> FClients;
    std::map<TKey, TServer> FServers;
    std::set<TDeadline> FDeadlines;
};

// The branch parameter of the first Via line in Via (every Via line, each ending in CR LF),
// "" when it has none.
std::string TopViaBranch(const std::string& Via);

}  // namespace quorel
