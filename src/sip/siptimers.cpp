// TSipEngine transaction timers: the timer thread, the copies it sends again, and what
// becomes of calls and accounts whose transaction is given up.
#include <algorithm>
#include <exception>
#include <tuple>

#include "base/error.h"
#include "sip/callrequests.h"
#include "sip/callswitches.h"
#include "sip/guids.h"
#include "sip/lockguard.h"
#include "sip/sip.h"

namespace quorel {
namespace {

// How long the timer thread sleeps at most: a bound, should a deadline change unseen.
constexpr std::chrono::seconds kIdleNap{10};

}  // namespace

void TSipEngine::StartTimerThread()
{
    {
        std::lock_guard lock(FTimerControl->Lock);
        FTimerControl->Stop = false;
        FTimerControl->Poked = false;
    }
    FTimerThread = std::thread(TimerLoop, weak_from_this(), FTimerControl);
}

void TSipEngine::StopTimerThread()
{
    {
        std::lock_guard lock(FTimerControl->Lock);
        FTimerControl->Stop = true;
    }
    FTimerControl->Wake.notify_all();
    if (!FTimerThread.joinable())
        return;
    // The last owner may let go inside a notification the timer thread made: that thread
    // ends on its own once the run returns.
    if (FTimerThread.get_id() == std::this_thread::get_id())
        FTimerThread.detach();
    else
        FTimerThread.join();
}

void TSipEngine::PokeTimers()
{
    {
        std::lock_guard lock(FTimerControl->Lock);
        FTimerControl->Poked = true;
    }
    FTimerControl->Wake.notify_all();
}

void TSipEngine::PokeTimers(std::optional<TTransactions::TTime> Deadline)
{
    {
        std::lock_guard lock(FTimerControl->Lock);
        // Most sends add a deadline later than the one slept on: the thread sleeps on.
        if (!Deadline || (FTimerControl->Until && *Deadline >= *FTimerControl->Until))
            return;
        FTimerControl->Poked = true;
    }
    FTimerControl->Wake.notify_all();
}

void TSipEngine::TimerLoop(const std::weak_ptr<TSipEngine>& Weak, const std::shared_ptr<TTimerControl>& Control)
{
    for (;;) {
        std::chrono::nanoseconds nap{};
        std::optional<TTransactions::TTime> until;
        {
            const std::shared_ptr<TSipEngine> engine = Weak.lock();
            if (!engine)
                return;
            std::tie(nap, until) = engine->TimerStep();
        }  // the engine may end here, on this thread
        std::unique_lock lock(Control->Lock);
        // A send while the thread was awake has poked it: it looks again at once.
        Control->Until = until;
        Control->Wake.wait_for(lock, nap, [&Control] { return Control->Stop || Control->Poked; });
        Control->Until.reset();
        if (Control->Stop)
            return;
        Control->Poked = false;
    }
}

std::pair<std::chrono::nanoseconds, std::optional<TTransactions::TTime>> TSipEngine::TimerStep()
{
    // With an injected clock the thread runs nothing: no send need wake it, so it sleeps
    // as if woken already for any deadline there can be.
    if (FClockInjected)
        return {kIdleNap, TTransactions::TTime::min()};
    try {
        RunTimers();
    } catch (const std::exception&) {
        // A failing handler must not stop the timers of every other call.
    }
    const std::optional<TTransactions::TTime> next = FTransactions.NextDeadline();
    const TTransactions::TTime now = Elapsed();
    const auto wait =
        next ? std::chrono::duration_cast<std::chrono::nanoseconds>(*next - now) : std::chrono::nanoseconds(kIdleNap);
    const auto nap = std::clamp<std::chrono::nanoseconds>(wait, std::chrono::nanoseconds::zero(), kIdleNap);
    return {nap, now + nap};
}

void TSipEngine::RunTimers()
{
    std::lock_guard run(FTimerRunLock);
    std::vector<TTransactions::TCopy> copies;
    std::vector<TTransactions::TGivenUp> givenUp;
    FTransactions.Due(Elapsed(), copies, givenUp);
    SendCopies(copies);
    std::exception_ptr failure;
    for (const TTransactions::TGivenUp& transaction : givenUp) {
        try {
            GiveUp(transaction);
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    }
    if (failure)
        std::rethrow_exception(failure);
}

void TSipEngine::SendCopies(const std::vector<TTransactions::TCopy>& Copies)
{
    for (const TTransactions::TCopy& copy : Copies) {
        try {
            SendBuffer(reinterpret_cast<const uint8_t*>(copy.Text.data()), int32_t(copy.Text.size()), copy.Port,
                       copy.IP);
        } catch (const Error&) {
            // A copy that cannot go now may go next time; the others still go.
        }
    }
}

void TSipEngine::GiveUp(const TTransactions::TGivenUp& Transaction)
{
    if (Transaction.Method == "REGISTER") {
        if (const ISipAccountPtr account = FindAccount(Transaction.CallID))
            GiveUpRegistration(account, NoAnswerFrom(Transaction.IP, Transaction.Port));
        return;
    }
    if (Transaction.Method == "MESSAGE") {
        // A text message its account's server never answered: the account's later requests
        // go to the next target of the server's service records, as for any other request.
        if (const ISipAccountPtr account = TakeMessageAccount(Transaction.CallID); account && !Transaction.Server)
            FailOver(account, {Transaction.IP, Transaction.Port});
        return;
    }
    const ISipCallPtr call = FindCall(Transaction.CallID);
    if (!call)
        return;
    // A request of ours that its account's server never answered: the account's later
    // requests go to the next target of the server's service records.
    std::optional<TSipTarget> next;
    if (!Transaction.Server)
        next = FailOver(call->GetAccount(), {Transaction.IP, Transaction.Port});
    if (Transaction.Server) {
        // Our 2xx never reached the caller, or its ACK never reached us: the far end
        // cannot be relied on to hold the call, so it is hung up.
        if (IsEstablished(call->GetState()))
            EndCall(call);
        return;
    }
    if (Transaction.Method == "INVITE") {
        GiveUpInvite(call, next.has_value());
    } else if (Transaction.Method == "BYE") {
        // The far end never answered our BYE: the call is over here all the same, without
        // another BYE.
        {
            TLockGuard lock(*call);
            call->SetState(csInactive);
        }
        ReleaseCall(call);
    } else if (Transaction.Method == "REFER") {
        TLockGuard lock(*call);
        if (IsTransferring(call->GetState()))
            call->SetState(csActive);  // the transfer is given up; the call goes on
    }
}

void TSipEngine::GiveUpInvite(const ISipCallPtr& Call, bool Retarget)
{
    bool release = false;
    bool hangUp = false;
    std::string retry;
    {
        TLockGuard lock(*Call);
        const TCallState state = Call->GetState();
        if (IsConnecting(state) && Retarget) {
            // Nobody answered at all: the call is offered at the next target, as a new
            // transaction of the same call (same Call-ID, From tag and offer; RFC 3263
            // section 4.3). Credentials for the silent server would mean nothing to the next.
            Call->SetBranch(NewBranch());
            Call->SetLocalSeqNum(NextRegSeqNo());
            Call->SetState(csConnecting);
            retry = BuildInviteRequest(*Call, GetCodecList());
        } else if (IsConnecting(state)) {
            // Nobody ever answered: the call ends as a request timeout.
            Call->SetReason("408");
            StopCallMedia(*Call);
            Call->SetState(csInactive);
            release = true;
        } else if (state == csInactive) {
            release = true;  // cancelled, and its final answer never came
        } else if (IsEstablished(state)) {
            hangUp = true;  // a re-INVITE nobody answered: the dialog is lost
        }
    }
    ApplyCallMedia(Call);
    if (!retry.empty()) {
        try {
            SendToServer(Call->GetAccount(), retry);
        } catch (const Error&) {
            // The next target cannot be sent to either: the call ends as unanswered.
            GiveUpInvite(Call, false);
        }
    }
    if (hangUp)
        EndCall(Call);
    if (release)
        ReleaseCall(Call);
}

void TSipEngine::GiveUpRegistration(const ISipAccountPtr& Account, const std::string& Reason)
{
    TLockGuard lock(*Account);
    switch (Account->GetState()) {
    case rsConnecting:
    case rsAutConnecting: RegistrationFailed(Account, Elapsed(), Reason); break;
    case rsDisconnecting:
    case rsAutDisconnecting:
        Account->SetState(rsDisconnected);
        UnregisterAnswered(Account);
        NotifyRegistrationBye(Account);
        break;
    case rsDisconnected:
    case rsStunRequest:
    case rsConnected: break;
    }
}

}  // namespace quorel
