/*
 * Drives SIP calls between pairs of phones through a lossy relay and reports the first step that
 * did not complete; the phones are our engine's TOurPhone and baresip. Each call function picks
 * the caller and the side that holds from Number, then runs six steps through RunSteps: place,
 * answer, hold, resume, DTMF and hang up. Each step measures an event count first and then waits,
 * up to Step, for that count to move. Afterwards, up to kIdleWait is spent getting both phones
 * idle, with leftover calls ended along the way. RunLanes runs such work on parallel threads and
 * times it.
 */
#include "interop/calls/lossrun.h"

#include <set>
#include <stdexcept>
#include <thread>

namespace quorel::lab {

using namespace std::chrono_literals;

namespace {

// A call that stopped is given this long to end on both sides: an INVITE that was never
// answered is given up after 32 s, and so is a BYE.
constexpr auto kIdleWait = 45s;

// The last datagrams a phone handled: what a failed call shows.
std::string Tail(TOurPhone& Phone)
{
    // Keeps at most the last 12000 characters: a 15000-character log yields substr(3000), and a
    // shorter log is returned whole.
    const std::string all = Phone.Handler->Received();
    return all.substr(all.size() > 12000 ? all.size() - 12000 : 0);
}

std::string Tail(TBaresip& Phone)
{
    // Joins baresip's events one per line, then keeps the last 6000 characters in the same way.
    std::string events;
    for (const std::string& event : Phone.Events())
        events += event + "\n";
    return events.substr(events.size() > 6000 ? events.size() - 6000 : 0);
}

// Ends every call of Phone that is still up and not yet ended here.
void EndCalls(TOurPhone& Phone, const std::vector<ISipCallPtr>& Placed, std::set<ISipCall*>& Ended)
{
    // Polls both the calls the handler received and those placed here. The Ended set makes EndCall
    // run once per call even though this is called on every poll. Null entries, such as a call
    // never placed, are skipped.
    std::vector<ISipCallPtr> calls = Phone.Handler->Invites();
    calls.insert(calls.end(), Placed.begin(), Placed.end());
    for (const ISipCallPtr& call : calls)
        if (call && call->GetState() != csInactive && Ended.insert(call.get()).second)
            Phone.Engine->EndCall(call);
}

// baresip's commands address its current call; one it no longer has is refused.
void Hangup(TLossyBaresip& Phone)
{
    // Only runtime_error is swallowed, so a refusal for lack of a current call is harmless; any
    // other exception still propagates.
    try {
        Phone.Phone.Command("hangup");
    } catch (const std::runtime_error&) {
    }
}

// Runs the steps, each of which returns whether it completed; the outcome names the first
// that did not, or that threw (a phone that refused a command).
TLossOutcome RunSteps(const std::vector<std::function<bool()>>& Steps)
{
    TLossOutcome outcome;
    // The loop stops at the first failure because Failed becomes non-empty. Step i is named by
    // kCallSteps.at(i), so the step list must not outgrow that table. A step that returns false
    // leaves Detail empty for the caller to fill.
    for (size_t i = 0; i < Steps.size() && outcome.Failed.empty(); ++i) {
        try {
            if (!Steps[i]())
                outcome.Failed = kCallSteps.at(i);
        } catch (const std::exception& Error) {
            outcome.Failed = kCallSteps.at(i);
            outcome.Detail = std::string("error: ") + Error.what() + "\n";
        }
    }
    return outcome;
}

}  // namespace

// Count pairs such as ("u0", "secret-0"); a Count of zero or less gives an empty list.
std::vector<std::pair<std::string, std::string>> LossUsers(int Count)
{
    std::vector<std::pair<std::string, std::string>> users;
    for (int i = 0; i < Count; ++i)
        users.emplace_back("u" + std::to_string(i), "secret-" + std::to_string(i));
    return users;
}

double RunLanes(int Lanes, const std::function<void(int Lane)>& Lane)
{
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    // lane is captured by value so each thread keeps its own index; Lane is captured by reference
    // and outlives the threads because every thread is joined before returning.
    for (int lane = 0; lane < Lanes; ++lane)
        threads.emplace_back([&, lane] { Lane(lane); });
    for (std::thread& thread : threads)
        thread.join();
    // Wall-clock seconds for the slowest lane, since all lanes are joined first.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TLossyPhone::TLossyPhone(const TLossyRelay& Relay, const std::pair<std::string, std::string>& Credentials)
    : Phone(Relay.Server(), Credentials.first, Credentials.second, false, true), User(Credentials.first)
{
}

TLossOutcome TLossyPhone::Register(std::chrono::milliseconds Step)
{
    // The count is taken before registering so that an earlier registration's regok cannot satisfy
    // the wait. Both the event and the rsConnected state must arrive, each within Step.
    const int before = Phone.Handler->Count("regok");
    Phone.Engine->RegisterAccount(Phone.Account);
    TLossOutcome outcome;
    if (!WaitUntil([&] { return Phone.Handler->Count("regok") > before; }, Step) ||
        !WaitUntil([&] { return Phone.Account->GetState() == rsConnected; }, Step)) {
        outcome.Failed = "register";
        outcome.Detail = User + " did not register:\n" + Tail(Phone);
    }
    return outcome;
}

bool TLossyPhone::Idle()
{
    // Idle means no received INVITE is still active and every startmedia has been matched by a
    // stopmedia.
    for (const ISipCallPtr& call : Phone.Handler->Invites())
        if (call && call->GetState() != csInactive)
            return false;
    return Phone.Handler->Count("startmedia") == Phone.Handler->Count("stopmedia");
}

TLossyBaresip::TLossyBaresip(const TProxy& Proxy, const TLossyRelay& Relay,
                             const std::pair<std::string, std::string>& Credentials)
    : Phone(Proxy, Credentials.first, Credentials.second, "manual", 440, Relay.Server()),
      User(Credentials.first),
      Account("<sip:" + User + "@127.0.0.1>;auth_pass=" + Credentials.second + ";outbound=\"sip:" + Relay.Server() +
              ";lr\";answermode=manual;regint=600")
{
}

TLossOutcome TLossyBaresip::Register(std::chrono::milliseconds Step)
{
    // Counting OK and FAIL together ends the wait on either reply. Success then needs REGISTER_OK
    // itself to have risen: with ok=3 and a FAIL arriving, the wait ends but the outcome is
    // "register".
    const auto answered = [&] { return Count(Phone, "REGISTER_OK") + Count(Phone, "REGISTER_FAIL"); };
    const int ok = Count(Phone, "REGISTER_OK");
    const int before = answered();
    // This baresip registers an account when it is added: the account goes and comes back.
    Phone.Command("uadel", "sip:" + User + "@127.0.0.1");
    // Account carries the relay as outbound proxy and manual answer mode.
    Phone.Command("uanew", Account);
    TLossOutcome outcome;
    if (!WaitUntil([&] { return answered() > before; }, Step) || Count(Phone, "REGISTER_OK") == ok) {
        outcome.Failed = "register";
        outcome.Detail = User + " did not register:\n" + Tail(Phone);
    }
    return outcome;
}

bool TLossyBaresip::Idle()
{
    // Every incoming call and every call dialed here must have closed; Dialed is raised by the
    // call functions before each dial.
    return Count(Phone, "CALL_CLOSED") == Count(Phone, "CALL_INCOMING") + Dialed;
}

TLossOutcome EngineCall(TLossyPhone& A, TLossyPhone& B, int Number, std::chrono::milliseconds Step)
{
    // Even Number: A calls B; odd: B calls A.
    TOurPhone& caller = Number % 2 == 0 ? A.Phone : B.Phone;
    TOurPhone& callee = Number % 2 == 0 ? B.Phone : A.Phone;
    const std::string calleeUser = Number % 2 == 0 ? B.User : A.User;
    // Bit 1 of Number picks the holder: 0 and 1 the caller holds, 2 and 3 the callee. The other
    // side sends the DTMF digit, which is Number's last decimal digit (13 gives "3").
    const bool callerActs = Number / 2 % 2 == 0;
    TOurPhone& holder = callerActs ? caller : callee;
    TOurPhone& other = callerActs ? callee : caller;
    const std::string digit(1, char('0' + Number % 10));
    ISipCallPtr out;
    ISipCallPtr in;
    int oks = 0;
    int digits = 0;
    TLossOutcome outcome = RunSteps({
        [&] {
            // The step passes once the callee receives an INVITE within Step; the result of
            // AddCall is not checked here.
            out = caller.Engine->AddCall(caller.Account, calleeUser, 0, 0);
            in = callee.WaitInvite(Step);
            return in != nullptr;
        },
        // A provisional answer is sent once and may be lost for good: the caller may never
        // hear it ring, but the answer reaches it. The answer is reported a moment after the
        // call turns active: the hold counts its own answers from after it.
        [&] {
            const int answers = caller.Handler->Count("inviteok");
            // Requires exactly one new inviteok at the caller after both ends turn active.
            callee.Engine->AnswerCall(in);
            return WaitState(out, csActive, Step) && WaitState(in, csActive, Step) &&
                   WaitUntil([&] { return caller.Handler->Count("inviteok") == answers + 1; }, Step);
        },
        [&] {
            // oks is shared with the next step: hold must bring exactly one more inviteok at the
            // holder, and resume must bring the second (oks + 2).
            oks = holder.Handler->Count("inviteok");
            holder.Engine->HoldCall(callerActs ? out : in);
            return WaitUntil([&] { return holder.Handler->Count("inviteok") == oks + 1; }, Step);
        },
        [&] {
            holder.Engine->UnHoldCall(callerActs ? out : in);
            return WaitUntil([&] { return holder.Handler->Count("inviteok") == oks + 2; }, Step);
        },
        [&] {
            digits = holder.Handler->Count("dtmf " + digit);
            // The digit goes over INFO from the other side to the holder, which must log exactly
            // one more "dtmf <digit>".
            other.Engine->SendInfoDtmf(callerActs ? in : out, digit);
            return WaitUntil([&] { return holder.Handler->Count("dtmf " + digit) == digits + 1; }, Step);
        },
        [&] {
            holder.Engine->EndCall(callerActs ? out : in);
            return WaitState(out, csInactive, Step) && WaitState(in, csInactive, Step);
        },
    });
    // Tails are appended after any "error:" line that RunSteps wrote.
    if (!outcome.Failed.empty())
        outcome.Detail += "caller:\n" + Tail(caller) + "\ncallee:\n" + Tail(callee);
    // A call that stopped is ended by both, and so is a copy of its INVITE that arrives late.
    std::set<ISipCall*> ended;
    // Each poll ends whatever is still up on either side, so a late duplicate INVITE is also
    // ended. Idle is false if this does not settle within kIdleWait.
    outcome.Idle = WaitUntil(
        [&] {
            EndCalls(caller, {out}, ended);
            EndCalls(callee, {}, ended);
            return (!out || out->GetState() == csInactive) && A.Idle() && B.Idle();
        },
        kIdleWait);
    // Records how many INVITEs the callee's handler has seen so far, duplicates included.
    callee.Offered = callee.Handler->Invites().size();
    return outcome;
}

TLossOutcome BaresipCall(TLossyPhone& A, TLossyBaresip& B, int Number, std::chrono::milliseconds Step)
{
    TOurPhone& ours = A.Phone;
    TBaresip& far = B.Phone;
    // As in EngineCall, the parity of Number picks the caller and bit 1 picks which side holds and
    // hangs up; here "we" are A.
    const bool weCall = Number % 2 == 0;
    const bool weAct = Number / 2 % 2 == 0;
    ISipCallPtr call;
    int32_t session = 0;
    int oks = 0;
    int digits = 0;
    // Baselines taken before any step so that every wait looks for a rise past them.
    const int established = Count(far, "CALL_ESTABLISHED");
    const int closed = Count(far, "CALL_CLOSED");
    TLossOutcome outcome = RunSteps({
        [&] {
            if (weCall) {
                const int incoming = Count(far, "CALL_INCOMING");
                call = ours.Engine->AddCall(ours.Account, B.User, 0, 0);
                return WaitUntil([&] { return Count(far, "CALL_INCOMING") > incoming; }, Step);
            }
            // Dialed is raised before dialing so that Idle expects a CALL_CLOSED for this call.
            ++B.Dialed;
            far.Command("dial", "sip:" + A.User + "@127.0.0.1");
            call = ours.WaitInvite(Step);
            return call != nullptr;
        },
        [&] {
            if (weCall)
                far.Command("accept");
            else
                ours.Engine->AnswerCall(call);
            return WaitState(call, csActive, Step) &&
                   WaitUntil([&] { return Count(far, "CALL_ESTABLISHED") > established; }, Step);
        },
        // baresip holds and resumes when it acts, as it sends no INFO; we send the digit.
        [&] {
            if (weAct) {
                oks = ours.Handler->Count("inviteok");
                ours.Engine->HoldCall(call);
                return WaitUntil([&] { return ours.Handler->Count("inviteok") == oks + 1; }, Step);
            }
            // When baresip holds, the wait treats each of its re-INVITEs as raising our call's
            // session number by one: hold gives session + 1 and resume session + 2.
            session = call->GetSessionNo();
            far.Command("hold");
            return WaitUntil([&] { return call->GetSessionNo() == session + 1; }, Step);
        },
        [&] {
            if (weAct) {
                ours.Engine->UnHoldCall(call);
                return WaitUntil([&] { return ours.Handler->Count("inviteok") == oks + 2; }, Step);
            }
            far.Command("resume");
            return WaitUntil([&] { return call->GetSessionNo() == session + 2; }, Step);
        },
        [&] {
            digits = Count(far, "CALL_DTMF_START");
            // The digit is always sent from our side, whichever side held.
            ours.Engine->SendInfoDtmf(call, std::string(1, char('0' + Number % 10)));
            return WaitUntil([&] { return Count(far, "CALL_DTMF_START") > digits; }, Step);
        },
        [&] {
            if (weAct)
                ours.Engine->EndCall(call);
            else
                Hangup(B);
            return WaitState(call, csInactive, Step) &&
                   WaitUntil([&] { return Count(far, "CALL_CLOSED") > closed; }, Step);
        },
    });
    if (!outcome.Failed.empty()) {
        outcome.Detail += "ours:\n" + Tail(ours) + "\nbaresip:\n" + Tail(far);
        // Drops baresip's current call so its CALL_CLOSED count can catch up during the idle wait.
        Hangup(B);
    }
    std::set<ISipCall*> ended;
    outcome.Idle = WaitUntil(
        [&] {
            EndCalls(ours, {call}, ended);
            return (!call || call->GetState() == csInactive) && A.Idle() && B.Idle();
        },
        kIdleWait);
    // Same bookkeeping as in EngineCall: Offered is overwritten with the INVITE count seen so far.
    ours.Offered = ours.Handler->Invites().size();
    return outcome;
}

TLossOutcome BaresipPairCall(TLossyBaresip& A, TLossyBaresip& B, int Number, std::chrono::milliseconds Step)
{
    // Roles follow the same rule: the parity of Number picks the caller and bit 1 picks the
    // holder.
    TLossyBaresip& caller = Number % 2 == 0 ? A : B;
    TLossyBaresip& callee = Number % 2 == 0 ? B : A;
    TLossyBaresip& holder = Number / 2 % 2 == 0 ? caller : callee;
    TLossyBaresip& other = Number / 2 % 2 == 0 ? callee : caller;
    // Each side learns of the other's SDP once per offer or answer: a hold is through when
    // the holder has the answer to its re-INVITE.
    int sdps = 0;
    int digits = 0;
    const int callerUp = Count(caller.Phone, "CALL_ESTABLISHED");
    const int calleeUp = Count(callee.Phone, "CALL_ESTABLISHED");
    const int callerClosed = Count(caller.Phone, "CALL_CLOSED");
    const int calleeClosed = Count(callee.Phone, "CALL_CLOSED");
    TLossOutcome outcome = RunSteps({
        [&] {
            const int incoming = Count(callee.Phone, "CALL_INCOMING");
            ++caller.Dialed;
            caller.Phone.Command("dial", "sip:" + callee.User + "@127.0.0.1");
            return WaitUntil([&] { return Count(callee.Phone, "CALL_INCOMING") > incoming; }, Step);
        },
        [&] {
            callee.Phone.Command("accept");
            return WaitUntil([&] { return Count(caller.Phone, "CALL_ESTABLISHED") > callerUp; }, Step) &&
                   WaitUntil([&] { return Count(callee.Phone, "CALL_ESTABLISHED") > calleeUp; }, Step);
        },
        [&] {
            // sdps is shared with resume, which waits for the second remote SDP after the
            // baseline.
            sdps = Count(holder.Phone, "CALL_REMOTE_SDP");
            holder.Phone.Command("hold");
            return WaitUntil([&] { return Count(holder.Phone, "CALL_REMOTE_SDP") > sdps; }, Step);
        },
        [&] {
            holder.Phone.Command("resume");
            return WaitUntil([&] { return Count(holder.Phone, "CALL_REMOTE_SDP") > sdps + 1; }, Step);
        },
        [&] {
            digits = Count(holder.Phone, "CALL_DTMF_START");
            // The other side sends the digit, which must register as a new CALL_DTMF_START at the
            // holder.
            other.Phone.Command("sndcode", std::string(1, char('0' + Number % 10)));
            return WaitUntil([&] { return Count(holder.Phone, "CALL_DTMF_START") > digits; }, Step);
        },
        [&] {
            // The holder hangs up, and both sides must report a new CALL_CLOSED.
            Hangup(holder);
            return WaitUntil([&] { return Count(caller.Phone, "CALL_CLOSED") > callerClosed; }, Step) &&
                   WaitUntil([&] { return Count(callee.Phone, "CALL_CLOSED") > calleeClosed; }, Step);
        },
    });
    if (!outcome.Failed.empty()) {
        outcome.Detail += "caller:\n" + Tail(caller.Phone) + "\ncallee:\n" + Tail(callee.Phone);
        // Both sides are hung up, since either may still hold the call; refusals are ignored.
        Hangup(caller);
        Hangup(callee);
    }
    // Only baresip's event counts decide idleness here, as there are no engine calls to end.
    outcome.Idle = WaitUntil([&] { return A.Idle() && B.Idle(); }, kIdleWait);
    return outcome;
}

}  // namespace quorel::lab
