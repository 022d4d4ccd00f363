// The engine's SIP transactions over UDP: what was sent, what is due again, and which
// received messages are copies of ones already handled.
#include "sip/transactions.h"

#include <algorithm>
#include <cctype>

#include "sip/sipmessage.h"

namespace quorel {
namespace {

// A final answer to an INVITE: 2xx to 6xx.
bool IsFinal(const std::string& Res)
{
    // A status starting with 2 through 6. A 1xx or an empty Res is not final.
    return !Res.empty() && Res[0] >= '2' && Res[0] <= '6';
}

// A day. As the Longest of an INVITE client, it lets the doubling interval grow with no practical
// cap.
constexpr std::chrono::milliseconds kNoBound{std::chrono::hours(24)};

}  // namespace

std::string TopViaBranch(const std::string& Via)
{
    // Only the first line is searched, which is the topmost Via when the text holds several.
    const std::string line = Via.substr(0, Via.find("\r\n"));
    // The name is matched on a lowered copy, and the value is cut from the original line so its
    // case is kept. Positions agree because lowering keeps the length.
    std::string lower(line);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    static constexpr std::string_view kParam = ";branch=";
    const size_t p = lower.find(kParam);
    if (p == std::string::npos)
        return {};
    const size_t start = p + kParam.size();
    // The value ends at the next ';', ',', space or tab, or at the line end:
    // "...;branch=abc;rport" gives "abc". No branch gives an empty string.
    const size_t end = line.find_first_of(";, \t", start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TTransactions::TKey TTransactions::KeyOf(const TSipMessage& Msg)
{
    // The key is Call-ID, CSeq text and method, so a request and its responses share one key. A
    // 2xx's ACK is looked up under INVITE instead.
    return {Msg.CallID, Msg.CSeq, Msg.Method};
}

TTransactions::TTime TTransactions::DeadlineOf(const TTimers& Timers)
{
    // The deadline is the earlier of the next copy and the give-up time, or the expiry time when
    // there is no give-up time.
    const TTime end = Timers.GiveUp.value_or(Timers.Expires);
    return Timers.Next ? std::min(end, *Timers.Next) : end;
}

void TTransactions::Unschedule(bool Server, const TKey& Key, TTimers& Timers)
{
    // FDeadlines points at the map's key, so an entry must be unscheduled before its node is
    // erased or its timers are replaced.
    if (Timers.Due)
        FDeadlines.erase({*Timers.Due, Server, &Key});
    Timers.Due.reset();
}

void TTransactions::Schedule(bool Server, const TKey& Key, TTimers& Timers)
{
    const TTime due = DeadlineOf(Timers);
    // An unchanged deadline is left alone, so each transaction has at most one entry in the set.
    if (Timers.Due == due)
        return;
    Unschedule(Server, Key, Timers);
    Timers.Due = due;
    FDeadlines.insert({due, Server, &Key});
}

template <class TMap>
typename TMap::iterator TTransactions::Erase(bool Server, TMap& Map, typename TMap::iterator It)
{
    // The deadline goes first so that no set entry points at the erased key.
    Unschedule(Server, It->first, It->second.Timers);
    return Map.erase(It);
}

std::optional<TTransactions::TTime> TTransactions::Earliest() const
{
    if (FDeadlines.empty())
        return std::nullopt;
    // The set orders by time first, so its first entry is the soonest deadline.
    return FDeadlines.begin()->When;
}

std::optional<TTransactions::TTime> TTransactions::Sending(const TSipMessage& Msg, const std::string& IP, int32_t Port,
                                                           TTime Now)
{
    if (Msg.Method.empty())
        return std::nullopt;
    std::lock_guard lock(FLock);
    // A response we send updates the server transaction its request created. Without one, it is
    // not tracked.
    if (!Msg.Res.empty()) {
        ServerResponse(Msg, IP, Port, Now);
        return Earliest();
    }
    if (Msg.Method == "ACK") {
        // The ACK of a 2xx has a branch of its own: it belongs to the INVITE by its CSeq
        // (RFC 3261 section 13.2.2.4).
        if (const auto it = FClients.find({Msg.CallID, Msg.CSeq, "INVITE"}); it != FClients.end())
            it->second.Ack = {Msg.Text, IP, Port};
        return Earliest();
    }
    if (Msg.Method == "REGISTER") {
        // A new REGISTER of an account supersedes the one still in progress. The table is
        // ordered by Call-ID first: only the account's own transactions are looked at.
        for (auto it = FClients.lower_bound({Msg.CallID, "", ""});
             it != FClients.end() && std::get<0>(it->first) == Msg.CallID;) {
            // Completed REGISTERs stay, so repeats of their answers are still absorbed; only
            // unfinished ones are dropped.
            if (std::get<2>(it->first) == "REGISTER" && it->second.State != ckCompleted)
                it = Erase(false, FClients, it);
            else
                ++it;
        }
    }
    TClient client;
    // Responses whose top-Via branch differs from this one are not matched to the transaction.
    client.Branch = TopViaBranch(Msg.Via);
    client.Request = {Msg.Text, IP, Port};
    client.Timers.Next = Now + kFirstInterval;
    client.Timers.GiveUp = Now + kGiveUpAfter;
    client.Timers.Longest = Msg.Method == "INVITE" ? kNoBound : kLongestInterval;
    // The same request sent again replaces the entry and restarts its timers. The old deadline is
    // removed before the move because it points at this key.
    const auto [it, added] = FClients.try_emplace(KeyOf(Msg));
    Unschedule(false, it->first, it->second.Timers);
    it->second = std::move(client);
    Schedule(false, it->first, it->second.Timers);
    return Earliest();
}

void TTransactions::ServerResponse(const TSipMessage& Msg, const std::string& IP, int32_t Port, TTime Now)
{
    const auto it = FServers.find(KeyOf(Msg));
    if (it == FServers.end())
        return;
    TServer& server = it->second;
    server.Response = {Msg.Text, IP, Port};
    // Expiry can only be extended here, never shortened.
    server.Timers.Expires = std::max(server.Timers.Expires, Now + kGiveUpAfter);
    if (Msg.Method == "INVITE" && IsFinal(Msg.Res)) {
        // A final answer to an INVITE goes again until the ACK says it arrived.
        server.Ok = Msg.Res[0] == '2';
        server.Timers.Interval = kFirstInterval;
        server.Timers.Next = Now + kFirstInterval;
        server.Timers.GiveUp = Now + kGiveUpAfter;
    }
    Schedule(true, it->first, server.Timers);
}

void TTransactions::NotSent(const TSipMessage& Msg)
{
    if (Msg.Method.empty() || !Msg.Res.empty() || Msg.Method == "ACK")
        return;
    std::lock_guard lock(FLock);
    if (const auto it = FClients.find(KeyOf(Msg)); it != FClients.end())
        Erase(false, FClients, it);
}

void TTransactions::ClientResponse(TClient& Client, const TSipMessage& Msg, TTime Now)
{
    TTimers& timers = Client.Timers;
    if (!Msg.Res.empty() && Msg.Res[0] == '1') {
        Client.State = ckProceeding;
        if (Msg.Method == "INVITE") {
            // The far end has it: no more copies, and the call's own timeout decides.
            timers.Next.reset();
            timers.GiveUp.reset();
            timers.Expires = Now + kProceedingKept;
        } else {
            // A non-INVITE that got a 1xx keeps being sent, but at the longest interval from now
            // on.
            timers.Interval = timers.Longest;
            timers.Next = Now + timers.Interval;
        }
        return;
    }
    // Any other response completes the client. It is kept for kGiveUpAfter so repeats are
    // absorbed.
    Client.State = ckCompleted;
    timers.Next.reset();
    timers.GiveUp.reset();
    timers.Expires = Now + kGiveUpAfter;
}

bool TTransactions::SameRequest(const TServer& Server, const TSipMessage& Request, const std::string& Branch)
{
    // It counts as the same request if the branch matches, or if it is an INVITE with any branch,
    // or if either branch is empty.
    return Server.Branch == Branch || Request.Method == "INVITE" || Branch.empty() || Server.Branch.empty();
}

TTransactions::TVerdict TTransactions::Received(const TSipMessage& Msg, TTime Now, std::vector<TCopy>& Resend)
{
    if (Msg.Method.empty())
        return tvHandle;
    const std::string branch = TopViaBranch(Msg.Via);
    std::lock_guard lock(FLock);
    if (!Msg.Res.empty()) {
        const auto it = FClients.find(KeyOf(Msg));
        if (it == FClients.end() || it->second.Branch != branch)
            return tvHandle;
        TClient& client = it->second;
        if (client.State != ckCompleted) {
            ClientResponse(client, Msg, Now);
            Schedule(false, it->first, client.Timers);
            return tvHandle;
        }
        // A repeated answer to a completed non-INVITE is dropped.
        if (Msg.Method != "INVITE")
            return tvAbsorb;
        // The far end did not hear our ACK: it hears it again. Without one kept, the
        // answer goes to the flow, which acknowledges it.
        if (client.Ack.Text.empty())
            return tvHandle;
        // Only a final answer brings the kept ACK again; a late 1xx is just absorbed.
        if (IsFinal(Msg.Res))
            Resend.push_back(client.Ack);
        return tvAbsorb;
    }
    if (Msg.Method == "ACK") {
        // The ACK ends the copies of our final answer. The entry stays for kGiveUpAfter, and the
        // ACK itself still goes to the flow.
        if (const auto it = FServers.find({Msg.CallID, Msg.CSeq, "INVITE"}); it != FServers.end()) {
            TTimers& timers = it->second.Timers;
            timers.Next.reset();
            timers.GiveUp.reset();
            timers.Expires = Now + kGiveUpAfter;
            Schedule(true, it->first, timers);
        }
        return tvHandle;
    }
    const TKey key = KeyOf(Msg);
    if (const auto it = FServers.find(key); it != FServers.end() && SameRequest(it->second, Msg, branch)) {
        TServer& server = it->second;
        // A repeated request gets our last answer again if one was sent; otherwise it is only
        // absorbed.
        if (!server.Response.Text.empty())
            Resend.push_back(server.Response);
        server.Timers.Expires = std::max(server.Timers.Expires, Now + kGiveUpAfter);
        Schedule(true, it->first, server.Timers);
        return tvAbsorb;
    }
    TServer server;
    server.Branch = branch;
    // An INVITE is kept while the call may ring: its answer, whenever it comes, goes again
    // until the ACK.
    server.Timers.Expires = Now + (Msg.Method == "INVITE" ? kProceedingKept : kGiveUpAfter);
    const auto [it, added] = FServers.try_emplace(key);
    Unschedule(true, it->first, it->second.Timers);
    it->second = std::move(server);
    Schedule(true, it->first, it->second.Timers);
    return tvHandle;
}

void TTransactions::Forget(const TSipMessage& Msg)
{
    if (Msg.Method.empty() || !Msg.Res.empty())
        return;
    std::lock_guard lock(FLock);
    if (const auto it = FServers.find(KeyOf(Msg)); it != FServers.end())
        Erase(true, FServers, it);
}

bool TTransactions::Step(TTimers& Timers, TTime Now, bool& GivenUp, bool& Resend)
{
    // Returns false when the entry is to be removed. GivenUp is set only when a give-up time has
    // passed.
    GivenUp = false;
    Resend = false;
    if (Timers.GiveUp) {
        if (Now >= *Timers.GiveUp) {
            GivenUp = true;
            return false;
        }
    } else if (Now >= Timers.Expires) {
        return false;
    }
    if (Timers.Next && Now >= *Timers.Next) {
        Resend = true;
        // The interval doubles on each copy up to Longest: with a first interval I, the gaps go
        // 2I, 4I and so on.
        Timers.Interval = std::min(Timers.Interval * 2, Timers.Longest);
        Timers.Next = Now + Timers.Interval;
    }
    return true;
}

template <class TMap>
void TTransactions::StepDue(bool Server, TMap& Map, const TKey& Key, TTime Now, std::vector<TCopy>& Resend,
                            std::vector<TGivenUp>& GivenUp)
{
    const auto it = Map.find(Key);
    bool givenUp = false;
    bool resend = false;
    const bool keep = Step(it->second.Timers, Now, givenUp, resend);
    if (resend)
        Resend.push_back(CopyOf(it->second));
    // Only entries for which Reported holds are passed on; the address is the one the kept copy
    // goes to.
    if (givenUp && Reported(it->second))
        GivenUp.push_back(
            {std::get<0>(it->first), std::get<2>(it->first), Server, CopyOf(it->second).IP, CopyOf(it->second).Port});
    if (keep)
        Schedule(Server, it->first, it->second.Timers);
    else
        Erase(Server, Map, it);
}

void TTransactions::Due(TTime Now, std::vector<TCopy>& Resend, std::vector<TGivenUp>& GivenUp)
{
    std::lock_guard lock(FLock);
    // What is due, in the order of the table (clients, then servers, each by key), so
    // that the copies of one run go out in a fixed order.
    std::vector<std::pair<bool, const TKey*>> due;
    // Keys are collected first because stepping reschedules or erases entries in the set. Each
    // step erases at most its own entry, so the other collected pointers stay valid.
    for (auto it = FDeadlines.begin(); it != FDeadlines.end() && it->When <= Now; ++it)
        due.emplace_back(it->Server, it->Key);
    std::sort(due.begin(), due.end(),
              [](const auto& A, const auto& B) { return A.first != B.first ? B.first : *A.second < *B.second; });
    for (const auto& [server, key] : due) {
        if (server)
            StepDue(true, FServers, *key, Now, Resend, GivenUp);
        else
            StepDue(false, FClients, *key, Now, Resend, GivenUp);
    }
}

std::optional<TTransactions::TTime> TTransactions::NextDeadline()
{
    std::lock_guard lock(FLock);
    return Earliest();
}

void TTransactions::Clear()
{
    std::lock_guard lock(FLock);
    FDeadlines.clear();
    FClients.clear();
    FServers.clear();
}

bool TTransactions::InviteInProgress(const std::string& CallID)
{
    std::lock_guard lock(FLock);
    for (auto it = FClients.lower_bound({CallID, "", ""}); it != FClients.end() && std::get<0>(it->first) == CallID;
         ++it)
        if (std::get<2>(it->first) == "INVITE" && it->second.State != ckCompleted)
            return true;
    return false;
}

size_t TTransactions::Count()
{
    std::lock_guard lock(FLock);
    // Clients and servers together, completed entries still kept included.
    return FClients.size() + FServers.size();
}

}  // namespace quorel
