// TSipEngine core: lifecycle, properties, sending, the receive path and its routing, the
// keep-alive, the timeout maintenance and the release of calls.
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

// Runs Step; an exception it throws is kept in First unless an earlier one is.
template <class TStep>
void KeepFirstFailure(std::exception_ptr& First, const TStep& Step)
{
    try {
        Step();
    } catch (...) {
        if (!First)
            First = std::current_exception();
    }
}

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
    std::exception_ptr failure = EndCalls();
    const std::vector<ISipAccountPtr> accounts = FAccounts.Snapshot();
    if (std::exception_ptr unregistering = UnregisterAndWait(accounts); !failure)
        failure = unregistering;
    Forget(accounts);
    Close();
    if (failure)
        std::rethrow_exception(failure);
}

std::exception_ptr TSipEngine::EndCalls()
{
    std::exception_ptr failure;
    // The BYEs and their pauses run on a copy of the list, with no lock held.
    for (const ISipCallPtr& call : FCalls.Snapshot()) {
        // A held call, or one waiting for its transfer's outcome, is as open at the far end
        // as an active one.
        if (call && IsAnswered(call->GetState())) {
            KeepFirstFailure(failure, [&] { EndCall(call); });
            TearDownPause();
        }
    }
    return failure;
}

std::exception_ptr TSipEngine::UnregisterAndWait(const std::vector<ISipAccountPtr>& Accounts)
{
    // The un-REGISTERs go out with no list lock held, so that the socket thread can answer
    // a registrar's challenge to them; the socket stays open until every final answer has
    // come, or the wait is over.
    std::exception_ptr failure;
    const auto deadline = std::chrono::steady_clock::now() + kUnregisterWait;
    for (const ISipAccountPtr& account : Accounts) {
        if (account && account->GetState() == rsConnected) {
            RegistrationOf(account)->AwaitingUnregister = true;
            KeepFirstFailure(failure, [&] { UnRegisterAccount(account); });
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
    const auto answered = [&Accounts] {
        return std::none_of(Accounts.begin(), Accounts.end(), [](const ISipAccountPtr& Account) {
            return Account && RegistrationOf(Account)->AwaitingUnregister;
        });
    };
    std::unique_lock lock(FUnregisterLock);
    if (!onSocketThread)
        FUnregisterAnswered.wait_until(lock, deadline, answered);
    return failure;
}

void TSipEngine::Forget(const std::vector<ISipAccountPtr>& Accounts)
{
    // Nothing is sent again once the socket goes.
    StopTimerThread();
    FTransactions.Clear();
    FAccounts.Clear();
    FCalls.Clear();
    for (const ISipAccountPtr& account : Accounts)
        if (account)
            *RegistrationOf(account) = {};
    std::lock_guard lock(FTimesLock);
    FCallStarted.clear();
    FReInviteAgain.clear();
    FMessageAccounts.clear();
}

void TSipEngine::Close()
{
    FActive = false;
    std::unique_ptr<TUdpSocket> socket;
    {
        std::lock_guard lock(FSocketLock);
        socket = std::move(FUdpSocket);
    }
    CloseUdpSocket(std::move(socket));  // joins the socket thread; no engine lock is held here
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
    // A name that does not resolve stays as text, to be looked up again later.
    std::string serverIP = outbound;
    if (!targets.empty())
        serverIP = targets.front().IP;
    else if (!outbound.empty() && !IsDottedQuad(outbound))
        if (const std::vector<std::string> addresses = Resolve(outbound); !addresses.empty())
            serverIP = addresses.front();
    auto account = std::make_shared<TAccount>(STUN, host, User, Password, Proxy, serverIP);
    account->SetServerPort(port);
    if (!targets.empty())
        account->SetServerPort(targets.front().Port);
    {
        const TRegistration::TLocked registration = account->Registration().Lock();
        if (targets.size() > 1)
            registration->Targets = std::move(targets);
        // A name that does not resolve now (no network yet, a name server down) is looked up
        // again before each registration attempt.
        registration->Unresolved = !IsDottedQuad(serverIP) && !serverIP.empty();
        registration->ByService = byService;
    }
    account->SetLocalPort(FLocalPort);
    FAccounts.AddAccount(account);
    return account;
}

std::vector<TSipTarget> TSipEngine::LookUpService(const std::string& Name)
{
    TSipEngineHooks::TServerLookup lookup;
    {
        std::lock_guard lock(FHooksLock);
        lookup = FHooks.ServerLookup;
    }
    try {
        return lookup(Name);
    } catch (const std::exception&) {
        return {};  // without a working resolver the name is looked up as a host, as before
    }
}

void TSipEngine::LookUpServerAgain(const ISipAccountPtr& Account)
{
    bool byService = false;
    {
        const TRegistration::TLocked registration = RegistrationOf(Account);
        if (!registration->Unresolved)
            return;
        byService = registration->ByService;
    }
    const std::string name = Account->GetServerIP();  // the name, while it does not resolve
    std::vector<TSipTarget> targets;
    if (byService)
        targets = LookUpService(name);
    if (targets.empty())
        for (const std::string& address : Resolve(name))
            if (IsDottedQuad(address)) {
                targets.push_back({address, Account->GetServerPort()});
                break;
            }
    if (targets.empty())
        return;
    dynamic_cast<TAccount&>(*Account).SetServerTarget(targets.front().IP, targets.front().Port);
    const TRegistration::TLocked registration = RegistrationOf(Account);
    registration->Unresolved = false;
    if (targets.size() > 1) {
        registration->Targets = std::move(targets);
        registration->Current = 0;
    }
}

bool TSipEngine::NextServerTarget(const ISipAccountPtr& Account)
{
    const TRegistration::TLocked registration = RegistrationOf(Account);
    if (registration->Targets.empty())
        return false;
    const bool more = registration->Current + 1 < registration->Targets.size();
    registration->Current = more ? registration->Current + 1 : 0;
    const TSipTarget& target = registration->Targets[registration->Current];
    dynamic_cast<TAccount&>(*Account).SetServerTarget(target.IP, target.Port);
    return more;
}

std::optional<TSipTarget> TSipEngine::FailOver(const ISipAccountPtr& Account, const TSipTarget& Failed)
{
    const TRegistration::TLocked registration = RegistrationOf(Account);
    const std::vector<TSipTarget>& targets = registration->Targets;
    const auto failed = std::find(targets.begin(), targets.end(), Failed);
    if (failed == targets.end())
        return std::nullopt;  // sent elsewhere (a peer's own address): the server is not to blame
    const size_t index = size_t(failed - targets.begin());
    if (registration->Current == index) {
        registration->Current = (index + 1) % targets.size();
        const TSipTarget& target = targets[registration->Current];
        dynamic_cast<TAccount&>(*Account).SetServerTarget(target.IP, target.Port);
    }
    if (registration->Current <= index)
        return std::nullopt;
    return targets[registration->Current];
}

ISipAccountPtr TSipEngine::FindAccount(const std::string& CallID)
{
    return FAccounts.FindAccount(CallID);
}

TRegistration::TLocked TSipEngine::RegistrationOf(const ISipAccountPtr& Account)
{
    return dynamic_cast<TAccount&>(*Account).Registration().Lock();
}

void TSipEngine::MarkCallStart(const ISipCallPtr& Call)
{
    const auto now = Elapsed();
    std::lock_guard lock(FTimesLock);
    FCallStarted[Call.get()] = now;
}

void TSipEngine::SetHooks(TSipEngineHooks Hooks)
{
    const bool injected = bool(Hooks.ElapsedClock);
    {
        std::lock_guard lock(FHooksLock);
        FHooks = std::move(Hooks);
    }
    FClockInjected = injected;
    PokeTimers();
}

TSipEngineHooks TSipEngine::Hooks() const
{
    std::lock_guard lock(FHooksLock);
    return FHooks;
}

TClock TSipEngine::CurrentClock() const
{
    std::lock_guard lock(FHooksLock);
    return FHooks.Clock;
}

std::chrono::steady_clock::time_point TSipEngine::Elapsed() const
{
    TSipEngineHooks::TElapsedClock clock;
    {
        std::lock_guard lock(FHooksLock);
        clock = FHooks.ElapsedClock;
    }
    return clock ? clock() : std::chrono::steady_clock::now();
}

std::vector<std::string> TSipEngine::Resolve(const std::string& Name) const
{
    TSipEngineHooks::TResolver resolver;
    {
        std::lock_guard lock(FHooksLock);
        resolver = FHooks.Resolver;
    }
    return resolver(Name);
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
    FRtpPorts.GiveBack(Call->GetLocalRtpPort());
}

double TSipEngine::SecondsSinceCallStart(const ISipCall* Call, std::chrono::steady_clock::time_point ANow)
{
    std::lock_guard lock(FTimesLock);
    const auto it = FCallStarted.find(Call);
    return it == FCallStarted.end() ? -1 : std::chrono::duration<double>(ANow - it->second).count();
}

void TSipEngine::CheckAccountTimeout(const ISipAccountPtr& Account, std::chrono::steady_clock::time_point ANow)
{
    TLockGuard lock(*Account);
    double since = -1;
    bool recoveryDue = false;
    {
        const TRegistration::TLocked registration = RegistrationOf(Account);
        if (registration->StepStarted)
            since = std::chrono::duration<double>(ANow - *registration->StepStarted).count();
        recoveryDue = registration->Recovery.Due(ANow);
    }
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
        if (recoveryDue)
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
    bool firstFailure = false;
    {
        const TRegistration::TLocked registration = RegistrationOf(Account);
        firstFailure = registration->Recovery.Failed(ANow, registration->Random);
    }
    if (firstFailure)
        NotifyRegistrationBye(Account);
}

void TSipEngine::CheckTimeouts()
{
    const auto now = Elapsed();
    SendReInvitesDue(now);
    // The accounts are checked on a copy of the list: a server name that did not resolve
    // is looked up again when its retry is due, and no lock may be held meanwhile.
    for (const ISipAccountPtr& account : FAccounts.Snapshot()) {
        if (account->GetState() == rsDisconnected && RegistrationOf(account)->Recovery.Due(now))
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
            const bool settingUp = IsSettingUp(state);
            if (SecondsSinceCallStart(call.get(), now) <= kCallSetupSeconds)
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
