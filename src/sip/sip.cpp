// TSipEngine core: lifecycle, properties, sending, the receive path and its routing, the
// keep-alive, the timeout maintenance and the RTP port pool.
#include "sip/sip.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string_view>
#include <thread>
#include <utility>

#include "base/error.h"
#include "media/codecs.h"
#include "net/udp.h"
#include "sip/account.h"
#include "sip/callswitches.h"
#include "sip/lockguard.h"
#include "sip/sipmessage.h"

namespace quorel {
namespace {

// How long deactivation waits for the final answers to its un-REGISTERs, all together.
constexpr std::chrono::milliseconds kUnregisterWait{2000};
constexpr double kStunWaitSeconds = 3;
// As long as a REGISTER is sent again: an answer to its last copy still counts.
constexpr double kRegisterWaitSeconds = 32;
constexpr double kCallSetupSeconds = 120;
constexpr int32_t kDefaultServerPort = 5060;

// The port of "host:port" text: at most 10 characters after the colon, 5060 when they
// do not form a number.
int32_t ParsePort(const std::string& Text)
{
    const std::string digits = Text.substr(0, 10);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
        return kDefaultServerPort;
    try {
        const long long value = std::stoll(digits);
        return value > INT32_MAX ? kDefaultServerPort : int32_t(value);
    } catch (const std::exception&) {
        return kDefaultServerPort;
    }
}

}  // namespace

std::string NoAnswerFrom(const std::string& IP, int32_t Port)
{
    return "no answer from " + IP + ":" + std::to_string(Port);
}

ISipEnginePtr CreateSipEngine(int32_t LocalPort)
{
    return std::make_shared<TSipEngine>(LocalPort);
}

TSipEngine::TSipEngine(int32_t ALocalPort) : FLocalPort(ALocalPort), FRandom(std::random_device{}())
{
    for (const int32_t pt : {0, 8, 3, 110})
        if (IsCodecRegistered(pt))
            FCodecs.push_back(pt);
}

TSipEngine::~TSipEngine()
{
    try {
        Deactivate();
    } catch (const std::exception&) {
        // A send that fails while tearing down must not escape the destructor.
    }
}

ISipEventHandlerPtr TSipEngine::GetEventHandler()
{
    std::lock_guard lock(FEventHandlerLock);
    return FEventHandler;
}

void TSipEngine::SetEventHandler(const ISipEventHandlerPtr& Value)
{
    ISipEventHandlerPtr old;  // released outside the lock
    std::lock_guard lock(FEventHandlerLock);
    old = std::exchange(FEventHandler, Value);
}

void TSipEngine::SetCodecs(const std::vector<int32_t>& Codecs)
{
    std::vector<int32_t> kept;
    for (const int32_t pt : Codecs)
        if (IsCodecRegistered(pt))
            kept.push_back(pt);
    std::lock_guard lock(FCodecsLock);
    FCodecs = std::move(kept);
}

int32_t TSipEngine::NextRegSeqNo()
{
    return ++FRegSeqNo;
}

int32_t TSipEngine::GetCodecCount()
{
    std::lock_guard lock(FCodecsLock);
    return int32_t(FCodecs.size());
}

int32_t TSipEngine::GetCodec(int32_t Index)
{
    std::lock_guard lock(FCodecsLock);
    if (Index < 0 || size_t(Index) >= FCodecs.size())
        throw Error("List index out of bounds (" + std::to_string(Index) + ")");
    return FCodecs[size_t(Index)];
}

std::vector<int32_t> TSipEngine::Codecs()
{
    std::lock_guard lock(FCodecsLock);
    return FCodecs;
}

ISipAccountPtr TSipEngine::AccountOfServer(const std::string& SourceIP, int32_t SourcePort)
{
    struct TServer {
        ISipAccountPtr Account;
        int32_t Port;
        std::vector<std::string> Names;
    };
    // The names are copied under the list lock and looked up after it.
    std::vector<TServer> servers;
    {
        TLockGuard lock(FAccounts);
        for (int32_t i = 0; i < FAccounts.Count(); ++i) {
            const ISipAccountPtr account = FAccounts.GetAccount(i);
            servers.push_back({account,
                               account->GetServerPort(),
                               {account->GetServerIP(), account->GetServer(), account->GetProxy()}});
        }
    }
    // A server that sends from a port other than the one we send to is still known by
    // its address, when no account has both.
    ISipAccountPtr byAddress;
    const auto portMatches = [&byAddress, SourcePort](const TServer& Server) {
        if (Server.Port == SourcePort)
            return true;
        if (!byAddress)
            byAddress = Server.Account;
        return false;
    };
    for (const TServer& server : servers)
        if (server.Names.front() == SourceIP && portMatches(server))
            return server.Account;
    if (byAddress)
        return byAddress;
    for (const TServer& server : servers)
        for (const std::string& name : server.Names)
            for (const std::string& address : Resolve(name))
                if (address == SourceIP && portMatches(server))
                    return server.Account;
    return byAddress;
}

std::string TSipEngine::GetCodecList()
{
    std::lock_guard lock(FCodecsLock);
    std::string text;
    for (const int32_t pt : FCodecs) {
        if (!text.empty())
            text += ' ';
        text += std::to_string(pt);
    }
    return text;
}

void TSipEngine::SetActive(bool Value)
{
    if (!Value) {
        Deactivate();
        return;
    }
    if (FActive)
        throw Error("Already active");
    FActive = true;
    auto socket = std::make_unique<TUdpSocket>(
        FLocalPort,
        [this](const std::string& IP, int32_t Port, const uint8_t* Buffer, int32_t Size) {
            OnUdpReceive(IP, Port, Buffer, Size);
        },
        [this] { OnUdpKeepAlive(); });
    {
        std::lock_guard lock(FSocketLock);
        FUdpSocket = std::move(socket);
    }
    StartTimerThread();
}

void TSipEngine::Deactivate()
{
    // A BYE or un-REGISTER that cannot be sent must not keep the socket thread running
    // on a half torn-down engine: the first failure is reported after the teardown.
    std::exception_ptr failure;
    const auto attempt = [&failure](const auto& Step) {
        try {
            Step();
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    };
    // The BYEs and their pauses run on a copy of the list, with no lock held.
    for (const ISipCallPtr& call : CallSnapshot()) {
        // A held call is as open at the far end as an active one.
        if (call && (call->GetState() == csActive || call->GetState() == csHold)) {
            attempt([&] { EndCall(call); });
            TearDownPause();
        }
    }
    // The un-REGISTERs go out with no list lock held, so that the socket thread can answer
    // a registrar's challenge to them; the socket stays open until every final answer has
    // come, or the wait is over.
    std::vector<ISipAccountPtr> accounts;
    {
        TLockGuard lock(FAccounts);
        for (int32_t i = 0; i < FAccounts.Count(); ++i)
            accounts.push_back(FAccounts.GetAccount(i));
    }
    const auto deadline = std::chrono::steady_clock::now() + kUnregisterWait;
    for (const ISipAccountPtr& account : accounts) {
        if (account && account->GetState() == rsConnected) {
            {
                std::lock_guard lock(FUnregisterLock);
                FUnregistering.insert(account.get());
            }
            attempt([&] { UnRegisterAccount(account); });
            TearDownPause();
        }
    }
    // The answers arrive on the socket thread: an engine that ends on that thread (its
    // last owner let go inside a notification) cannot wait for them.
    bool onSocketThread = false;
    {
        std::lock_guard lock(FSocketLock);
        onSocketThread = FUdpSocket && FUdpSocket->OnOwnThread();
    }
    {
        std::unique_lock lock(FUnregisterLock);
        if (!onSocketThread)
            FUnregisterAnswered.wait_until(lock, deadline, [this] { return FUnregistering.empty(); });
        FUnregistering.clear();
    }
    // Nothing is sent again once the socket goes.
    StopTimerThread();
    FTransactions.Clear();
    FAccounts.Clear();
    FCalls.Clear();
    {
        std::lock_guard lock(FRefreshLock);
        FRefreshSeconds.clear();
    }
    FRecovery.Clear();
    {
        std::lock_guard lock(FServerTargetsLock);
        FServerTargets.clear();
        FUnresolvedServers.clear();
    }
    {
        std::lock_guard lock(FTimesLock);
        FRegistrationStarted.clear();
        FCallStarted.clear();
        FReInviteAgain.clear();
        FMessageAccounts.clear();
    }
    FActive = false;
    std::unique_ptr<TUdpSocket> socket;
    {
        std::lock_guard lock(FSocketLock);
        socket = std::move(FUdpSocket);
    }
    CloseUdpSocket(std::move(socket));  // joins the socket thread; no engine lock is held here
    if (failure)
        std::rethrow_exception(failure);
}

ISipAccountPtr TSipEngine::AddAccount(const std::string& STUN, const std::string& Server, const std::string& User,
                                      const std::string& Password, const std::string& Proxy)
{
    std::string host = Server;
    int32_t port = kDefaultServerPort;
    const auto colon = Server.find(':');
    if (colon != std::string::npos) {
        host = Server.substr(0, colon);
        port = ParsePort(Server.substr(colon + 1));
    }
    // A name without a port is looked up as a service: the requests go to its records'
    // targets, one after the other when a target stops answering.
    const std::string outbound = Proxy.empty() ? host : Proxy;
    const bool byService =
        colon == std::string::npos && Proxy.find(':') == std::string::npos && !IsDottedQuad(outbound);
    std::vector<TSipTarget> targets;
    if (byService)
        targets = LookUpService(outbound);
    auto account =
        std::make_shared<TAccount>(STUN, host, User, Password, Proxy, targets.empty() ? "" : targets.front().IP);
    account->SetServerPort(port);
    if (!targets.empty())
        account->SetServerPort(targets.front().Port);
    {
        std::lock_guard lock(FServerTargetsLock);
        if (targets.size() > 1)
            FServerTargets[account.get()] = {account, std::move(targets), 0};
        // A name that does not resolve now (no network yet, a name server down) is looked up
        // again before each registration attempt.
        if (!IsDottedQuad(account->GetServerIP()) && !account->GetServerIP().empty())
            FUnresolvedServers[account.get()] = {account, byService};
    }
    account->SetLocalPort(FLocalPort);
    FAccounts.AddAccount(account);
    return account;
}

std::vector<TSipTarget> TSipEngine::LookUpService(const std::string& Name)
{
    TServerLookup lookup;
    {
        std::lock_guard lock(FServerLookupLock);
        lookup = FServerLookup;
    }
    try {
        return lookup ? lookup(Name) : TSrvResolver().ResolveServer(Name);
    } catch (const std::exception&) {
        return {};  // without a working resolver the name is looked up as a host, as before
    }
}

void TSipEngine::LookUpServerAgain(const ISipAccountPtr& Account)
{
    TUnresolvedServer entry;
    {
        std::lock_guard lock(FServerTargetsLock);
        const auto found = FUnresolvedServers.find(Account.get());
        if (found == FUnresolvedServers.end())
            return;
        entry = found->second;
    }
    const std::string name = entry.Account->GetServerIP();  // the name, while it does not resolve
    std::vector<TSipTarget> targets;
    if (entry.ByService)
        targets = LookUpService(name);
    if (targets.empty())
        for (const std::string& address : Resolve(name))
            if (IsDottedQuad(address)) {
                targets.push_back({address, entry.Account->GetServerPort()});
                break;
            }
    if (targets.empty())
        return;
    entry.Account->SetServerTarget(targets.front().IP, targets.front().Port);
    std::lock_guard lock(FServerTargetsLock);
    FUnresolvedServers.erase(Account.get());
    if (targets.size() > 1)
        FServerTargets[Account.get()] = {entry.Account, std::move(targets), 0};
}

void TSipEngine::SetServerLookup(TServerLookup Lookup)
{
    std::lock_guard lock(FServerLookupLock);
    FServerLookup = std::move(Lookup);
}

bool TSipEngine::NextServerTarget(const ISipAccountPtr& Account)
{
    std::lock_guard lock(FServerTargetsLock);
    const auto found = FServerTargets.find(Account.get());
    if (found == FServerTargets.end())
        return false;
    TServerTargets& entry = found->second;
    const bool more = entry.Current + 1 < entry.Targets.size();
    entry.Current = more ? entry.Current + 1 : 0;
    const TSipTarget& target = entry.Targets[entry.Current];
    entry.Account->SetServerTarget(target.IP, target.Port);
    return more;
}

std::optional<TSipTarget> TSipEngine::FailOver(const ISipAccountPtr& Account, const TSipTarget& Failed)
{
    std::lock_guard lock(FServerTargetsLock);
    const auto found = FServerTargets.find(Account.get());
    if (found == FServerTargets.end())
        return std::nullopt;
    TServerTargets& entry = found->second;
    const auto failed = std::find(entry.Targets.begin(), entry.Targets.end(), Failed);
    if (failed == entry.Targets.end())
        return std::nullopt;  // sent elsewhere (a peer's own address): the server is not to blame
    const size_t index = size_t(failed - entry.Targets.begin());
    if (entry.Current == index) {
        entry.Current = (index + 1) % entry.Targets.size();
        const TSipTarget& target = entry.Targets[entry.Current];
        entry.Account->SetServerTarget(target.IP, target.Port);
    }
    if (entry.Current <= index)
        return std::nullopt;
    return entry.Targets[entry.Current];
}

ISipAccountPtr TSipEngine::FindAccount(const std::string& CallID)
{
    return FAccounts.FindAccount(CallID);
}

std::vector<ISipCallPtr> TSipEngine::CallSnapshot()
{
    TLockGuard lock(FCalls);
    std::vector<ISipCallPtr> calls;
    calls.reserve(size_t(FCalls.Count()));
    for (int32_t i = 0; i < FCalls.Count(); ++i)
        calls.push_back(FCalls.GetCall(i));
    return calls;
}

void TSipEngine::MarkCallStart(const ISipCallPtr& Call)
{
    const auto now = Elapsed();
    std::lock_guard lock(FTimesLock);
    FCallStarted[Call.get()] = now;
}

void TSipEngine::SetClock(TClock Clock)
{
    std::lock_guard lock(FClockLock);
    FClock = std::move(Clock);
}

void TSipEngine::SetElapsedClock(TElapsedClock Clock)
{
    {
        std::lock_guard lock(FClockLock);
        FElapsedClock = std::move(Clock);
    }
    FClockInjected = true;
    PokeTimers();
}

void TSipEngine::SetResolver(TResolver Resolver)
{
    std::lock_guard lock(FResolverLock);
    FResolver = std::move(Resolver);
}

std::vector<std::string> TSipEngine::Resolve(const std::string& Name) const
{
    TResolver resolver;
    {
        std::lock_guard lock(FResolverLock);
        resolver = FResolver;
    }
    return resolver(Name);
}

TClock TSipEngine::CurrentClock() const
{
    std::lock_guard lock(FClockLock);
    return FClock;
}

std::chrono::steady_clock::time_point TSipEngine::Elapsed() const
{
    TElapsedClock clock;
    {
        std::lock_guard lock(FClockLock);
        clock = FElapsedClock;
    }
    return clock();
}

ISipCallPtr TSipEngine::FindCall(const std::string& CallID)
{
    TLockGuard lock(FCalls);
    for (int32_t i = 0; i < FCalls.Count(); ++i)
        if (ISipCallPtr call = FCalls.GetCall(i); call && call->GetCallID() == CallID)
            return call;
    return nullptr;
}

void TSipEngine::SendBuffer(const uint8_t* Buffer, int32_t Size, int32_t Port, const std::string& IP)
{
    std::lock_guard lock(FSocketLock);
    if (FUdpSocket)
        FUdpSocket->Send(IP, Port, Buffer, Size);
}

void TSipEngine::SendText(const std::string& Text, const std::string& IP, int32_t Port)
{
    // The transaction is known before the text leaves: its answer may come at once.
    const TSipMessage msg(Text);
    const bool tracked = FActive && !msg.Method.empty();
    std::optional<TTransactions::TTime> deadline;
    if (tracked)
        deadline = FTransactions.Sending(msg, IP, Port, Elapsed());
    try {
        // Texts already hold one byte per character, as they go on the wire.
        SendBuffer(reinterpret_cast<const uint8_t*>(Text.data()), int32_t(Text.size()), Port, IP);
    } catch (...) {
        if (tracked)
            FTransactions.NotSent(msg);
        throw;
    }
    if (tracked)
        PokeTimers(deadline);
}

void TSipEngine::SendToServer(const ISipAccountPtr& Account, const std::string& Text)
{
    SendText(Text, Account->GetServerIP(), Account->GetServerPort());
}

void TSipEngine::LogText(const std::string& Text)
{
    if (const ISipEventHandlerPtr handler = GetEventHandler())
        handler->NotifyLog(Text);
}

void TSipEngine::OnUdpReceive(const std::string& IP, int32_t Port, const uint8_t* Buffer, int32_t Size)
{
    // An engine that is going away takes no datagram; one that is handling a datagram
    // lives until it is done, even if every other owner lets go meanwhile.
    const auto self = weak_from_this().lock();
    if (Size < 0 || !self)
        return;
    const TSipMessage msg(std::string_view(reinterpret_cast<const char*>(Buffer), size_t(Size)));
    // A copy of a message already handled gets our answer again, and is only logged.
    std::vector<TTransactions::TCopy> again;
    if (FTransactions.Received(msg, Elapsed(), again) == TTransactions::tvHandle) {
        try {
            HandleMessage(msg, IP, Port);
        } catch (...) {
            FTransactions.Forget(msg);  // its next copy is handled afresh
            throw;
        }
    }
    SendCopies(again);
    LogText(msg.Text);
}

void TSipEngine::HandleMessage(const TSipMessage& Msg, const std::string& SourceIP, int32_t SourcePort)
{
    const std::string& method = Msg.Method;
    if (method.empty())
        HandleStunAnswer(Msg.Text);
    else if (method == "CANCEL")
        HandleCancel(Msg, SourceIP, SourcePort);
    else if (method == "REFER")
        HandleRefer(Msg);
    else if (method == "INVITE")
        HandleInvite(Msg, SourceIP, SourcePort);
    else if (method == "BYE")
        HandleBye(Msg, SourceIP, SourcePort);
    else if (method == "INFO")
        HandleInfo(Msg, SourceIP, SourcePort);
    else if (method == "OPTIONS")
        HandleOptions(Msg, SourceIP, SourcePort);
    else if (method == "MESSAGE")
        HandleMessageRequest(Msg, SourceIP, SourcePort);
    else if (method == "NOTIFY")
        HandleNotify(Msg, SourceIP, SourcePort);
    else if (method == "REGISTER")
        HandleRegisterResponse(Msg);
    // Anything else, ACK included, is ignored and nothing is sent.
}

void TSipEngine::OnUdpKeepAlive()
{
    static constexpr uint8_t kKeepAlive[] = {13, 10, 13, 10};
    TLockGuard lock(FAccounts);
    for (int32_t i = 0; i < FAccounts.Count(); ++i) {
        const ISipAccountPtr account = FAccounts.GetAccount(i);
        try {
            SendBuffer(kKeepAlive, sizeof kKeepAlive, account->GetServerPort(), account->GetServerIP());
        } catch (const Error&) {
            // An account whose server cannot be reached must not silence the others.
        }
    }
}

TUdpPortHold TSipEngine::AllocRtpPort()
{
    const int32_t portMin = FRtpPortMin;
    const int32_t portMax = FRtpPortMax;
    const int32_t half = (portMax - portMin) / 2;
    std::lock_guard lock(FUsedPortsLock);
    const int32_t draws = half - 1;
    const int32_t drawn = portMin + 2 * (draws > 0 ? std::uniform_int_distribution<int32_t>(0, draws - 1)(FRandom) : 0);
    // The port is bound here and held until the call's media takes it: a port only found
    // free could be taken by another socket (another engine's media) before our answer
    // comes, and the media of the call could not start.
    const auto hold = [this](int32_t p) -> std::optional<TUdpPortHold> {
        if (std::find(FUsedPorts.begin(), FUsedPorts.end(), p) != FUsedPorts.end())
            return std::nullopt;
        try {
            return TUdpPortHold(p);
        } catch (const Error&) {
            return std::nullopt;  // another socket holds it
        }
    };
    std::optional<TUdpPortHold> held = hold(drawn);
    for (int32_t p = drawn + 2; !held && p <= portMax; p += 2)
        held = hold(p);
    for (int32_t p = drawn - 2; !held && p >= portMin; p -= 2)
        held = hold(p);
    if (!held)
        throw Error("No local UDP port numbers available.");
    FUsedPorts.push_back(held->Port());
    return std::move(*held);
}

void TSipEngine::TearDownPause() const
{
    const std::chrono::milliseconds pause{FTearDownPause.load()};
    if (pause.count() > 0)
        std::this_thread::sleep_for(pause);
}

void TSipEngine::ReleaseCall(const ISipCallPtr& Call)
{
    bool needBye = false;
    {
        TLockGuard lock(*Call);
        needBye = Call->GetActive() && Call->GetState() != csInactive;
    }
    if (needBye) {
        EndCall(Call);
        TearDownPause();
    }
    {
        TLockGuard lock(*Call);
        if (CallMediaWanted(*Call)) {
            StopCallMedia(*Call);
            if (Call->GetState() != csInactive)
                Call->SetState(csInactive);
        }
    }
    ApplyCallMedia(Call);
    // A call released twice (by the engine and by its application) gives its port back
    // once: by then the port may already serve another call.
    if (!FCalls.DelCall(Call))
        return;
    {
        std::lock_guard lock(FTimesLock);
        FCallStarted.erase(Call.get());
        FReInviteAgain.erase(Call.get());
    }
    if (auto* call = dynamic_cast<TCall*>(Call.get()))
        call->DropRtpPortHold();  // media that never started leaves the port held
    const int32_t port = Call->GetLocalRtpPort();
    std::lock_guard lock(FUsedPortsLock);
    if (const auto it = std::find(FUsedPorts.begin(), FUsedPorts.end(), port); it != FUsedPorts.end())
        FUsedPorts.erase(it);
}

template <class TKey>
double TSipEngine::SecondsSince(const std::map<TKey, std::chrono::steady_clock::time_point>& Started, TKey Key,
                                std::chrono::steady_clock::time_point ANow)
{
    std::lock_guard lock(FTimesLock);
    const auto it = Started.find(Key);
    return it == Started.end() ? -1 : std::chrono::duration<double>(ANow - it->second).count();
}

void TSipEngine::CheckAccountTimeout(const ISipAccountPtr& Account, std::chrono::steady_clock::time_point ANow)
{
    TLockGuard lock(*Account);
    const double since = SecondsSince(FRegistrationStarted, static_cast<const ISipAccount*>(Account.get()), ANow);
    switch (Account->GetState()) {
    case rsStunRequest:
        if (since > kStunWaitSeconds)
            RetryRegister(Account, ANow);
        break;
    case rsConnecting:
    case rsAutConnecting:
        if (since > kRegisterWaitSeconds)
            RegistrationFailed(Account, ANow, NoAnswerFrom(Account->GetServerIP(), Account->GetServerPort()));
        break;
    case rsDisconnecting:
        if (since > kRegisterWaitSeconds) {
            Account->SetState(rsDisconnected);
            NotifyRegistrationBye(Account);
        }
        break;
    case rsConnected:
        if (since > RefreshInterval(Account))
            RetryRegister(Account, ANow);
        break;
    case rsDisconnected:
        if (FRecovery.Due(Account.get(), ANow))
            RetryRegister(Account, ANow);
        break;
    case rsAutDisconnecting: break;
    }
}

void TSipEngine::RetryRegister(const ISipAccountPtr& Account, std::chrono::steady_clock::time_point ANow)
{
    TLockGuard lock(*Account);  // the STUN answer's thread comes here without it
    const std::string server = Account->GetServerIP();
    if (!server.empty() && !IsDottedQuad(server)) {
        RegistrationFailed(Account, ANow, "server not found: " + server);
        return;
    }
    try {
        SendRegister(Account);
    } catch (const std::exception& e) {
        RegistrationFailed(
            Account, ANow,
            "cannot send to " + server + ":" + std::to_string(Account->GetServerPort()) + ": " + e.what());
    }
}

void TSipEngine::RegistrationFailed(const ISipAccountPtr& Account, std::chrono::steady_clock::time_point ANow,
                                    const std::string& Reason)
{
    // Said at every failure, though only the first of an outage is reported: the user who
    // looks sees why the latest attempt failed.
    Account->SetFailure(Reason);
    // The next target of the server's service records is tried at once; after the last
    // one the account waits like any other (and starts again from the first).
    if (NextServerTarget(Account)) {
        RetryRegister(Account, ANow);
        return;
    }
    Account->SetState(rsDisconnected);
    if (FRecovery.Failed(Account.get(), ANow))
        NotifyRegistrationBye(Account);
}

void TSipEngine::CheckTimeouts()
{
    const auto now = Elapsed();
    SendReInvitesDue(now);
    // The accounts are checked on a copy of the list: a server name that did not resolve
    // is looked up again when its retry is due, and no lock may be held meanwhile.
    std::vector<ISipAccountPtr> accounts;
    {
        TLockGuard lock(FAccounts);
        for (int32_t i = 0; i < FAccounts.Count(); ++i)
            accounts.push_back(FAccounts.GetAccount(i));
    }
    for (const ISipAccountPtr& account : accounts) {
        if (account->GetState() == rsDisconnected && FRecovery.Due(account.get(), now))
            LookUpServerAgain(account);
        CheckAccountTimeout(account, now);
    }
    // Released calls leave the list, and releasing stops media and pauses, so the calls
    // that timed out are collected under the list lock and released after it.
    std::vector<ISipCallPtr> expired;
    {
        TLockGuard lock(FCalls);
        for (int32_t i = 0; i < FCalls.Count(); ++i) {
            const ISipCallPtr call = FCalls.GetCall(i);
            const TCallState state = call->GetState();
            const bool settingUp = state == csConnecting || state == csAutConnecting || state == csRinging;
            if (SecondsSince(FCallStarted, static_cast<const ISipCall*>(call.get()), now) <= kCallSetupSeconds)
                continue;
            if (settingUp) {
                call->SetReason("408");  // before the state, whose change reports the end
                call->SetState(csInactive);
                expired.push_back(call);
            } else if (state == csInactive) {
                // Over but still listed: a cancelled call whose 487 never came.
                expired.push_back(call);
            }
        }
    }
    for (const ISipCallPtr& call : expired)
        ReleaseCall(call);
}

}  // namespace quorel
