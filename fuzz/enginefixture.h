// The engine the engine-level targets feed: one account, put back as it was made before
// each input, its answers sent to a port where nobody listens (unless the target listens
// there itself), and the calls each input lists or starts released again afterwards. The
// listed call opens no media sockets.
// The tear-down pause is zero: an input that ends a call would otherwise sleep through it,
// and the flows it guards (the far end's time to take a BYE) have no far end here.
// Time is the fixture's own: it moves only when a run's timers are stepped, so that what
// one input leaves in the transaction table is sent again, given up and forgotten before
// the next one, and no timer thread works between inputs.
// Names resolve only when they are dotted quads: a Contact host in an input would
// otherwise ask the machine's name server, which takes milliseconds to seconds and
// answers differently from one run (and machine) to the next.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/iputils.h"
#include "sip/call.h"
#include "sip/eventhandlerbase.h"
#include "sip/sip.h"
#include "sip/sipints.h"

// Every input lists a call and many start its media, which allocate and free far more
// than the input itself; with ASan's default quarantine (256 MB) each input then faults in
// fresh pages. 64 MB still keeps every input's frees poisoned for hundreds of inputs, and
// nearly doubles the rate. Each allocation also records its stack for ASan's reports,
// about 7 % of an input's time at thirty frames; five name the engine's function that
// allocated or freed. ASAN_OPTIONS overrides both (malloc_context_size=30 gives a
// reproducer's whole stacks).
extern "C" const char* __asan_default_options()
{
    return "quarantine_size_mb=64:malloc_context_size=5";
}

namespace quorel::fuzz {

// The Call-ID seeds address the listed call by.
inline constexpr const char* kCallID = "FUZZCALL";
// The account's Call-ID; its STUN transaction ID is the 16 characters before the last.
inline constexpr const char* kAccountCallID = "FUZZCALLID0123456789ABCDEF012345";
inline constexpr const char* kPeerIP = "127.0.0.1";
inline constexpr int32_t kPeerPort = 5999;

// Reports nowhere, but keeps the calls that the input started, so that each run can
// release them again. Their media opens no sockets, as the listed call's, and no devices.
class TSilentHandler : public TSipEventHandlerBase {
public:
    void NotifyInvite(const ISipCallPtr& Call) override
    {
        WithoutSockets(Call);
        Invited.push_back(Call);
    }

    // Media without sockets: no receive threads are started and joined for a call the
    // input answers or gets answered, which took more time than the rest of such an input,
    // and the rtp_receive target feeds the sockets' path.
    static void WithoutSockets(const ISipCallPtr& Call) { std::dynamic_pointer_cast<TCall>(Call)->SetWithoutSockets(); }
    // No devices either: a sound card is not what the inputs exercise.
    void StartMedia(const ISipCallPtr&) override {}
    void StopMedia(const ISipCallPtr&) override {}

    std::vector<ISipCallPtr> Invited;
};

class TEngineFixture {
public:
    // PeerPort: where the account's server and the listed call's far end are, on kPeerIP.
    explicit TEngineFixture(int32_t PeerPort = kPeerPort) : FPeerPort(PeerPort)
    {
        Engine->SetTearDownPause(std::chrono::milliseconds(0));
        TSipEngineHooks hooks = Engine->Hooks();
        hooks.Resolver = [](const std::string& Name) {
            const bool quad = Name.find('\0') == std::string::npos && IsDottedQuad(Name);
            return quad ? std::vector<std::string>{Name} : std::vector<std::string>{};
        };
        hooks.ElapsedClock = [this] {
            return std::chrono::steady_clock::time_point(std::chrono::milliseconds(FNowMs.load()));
        };
        Engine->SetHooks(std::move(hooks));
        Engine->SetEventHandler(Handler);
        Engine->SetActive(true);
        Account = Engine->AddAccount("", Peer(), "alice", "secret", "");
        Account->SetCallID(kAccountCallID);
        for (const auto& [get, set] : kAccountTexts)
            FFreshTexts.push_back(((*Account).*get)());
        FFreshNumbers = {Account->GetLocalSeqNum(), Account->GetLocalPort(), Account->GetServerPort(),
                         Account->GetExpires()};
        FFreshRegistrationTime = Account->GetRegistrationTime();
    }

    // Puts the account back as it was made, in State: a challenge, a mapped address or a
    // tag that one input stored would otherwise change how the next is handled, and a
    // fault that a run finds could not be shown again from its input alone. (The lifetime
    // a registrar granted stays with the engine: only the timers read it, and no input
    // reaches them.)
    void ResetAccount(TAccountState State)
    {
        for (size_t i = 0; i < std::size(kAccountTexts); ++i)
            ((*Account).*kAccountTexts[i].second)(FFreshTexts[i]);
        Account->SetLocalSeqNum(FFreshNumbers[0]);
        Account->SetLocalPort(FFreshNumbers[1]);
        Account->SetServerPort(FFreshNumbers[2]);
        Account->SetExpires(FFreshNumbers[3]);
        Account->SetRegistrationTime(FFreshRegistrationTime);
        Account->SetMappedLocalIP("");  // none until a STUN answer maps one
        Account->SetState(State);
    }

    // A call as the flows leave it once it has come this far: dialog known, in State. Its
    // INVITE is not sent (building and sending it, its copies and giving it up were a fifth
    // of every input's time), so no transaction of ours is open when the input starts.
    ISipCallPtr ListCall(TCallState State, TCallType Type)
    {
        const std::shared_ptr<TCall> call = Engine->ListOutgoingCall(Account, "200", 0, 0);
        TSilentHandler::WithoutSockets(call);
        call->SetCallID(kCallID);
        call->SetCallType(Type);
        call->SetRemoteTag("peer");
        call->SetRemoteTarget("sip:200@" + Peer());
        call->SetVia("Via: SIP/2.0/UDP " + Peer() + ";branch=z9hG4bKfuzz\r\n");
        // Our INVITE was CSeq 1 whatever the engine's counter has come to, so that an answer
        // in a seed ("CSeq: 1 INVITE") is to the latest request in every run.
        call->SetLocalSeqNum(1);
        call->SetState(State);
        return call;
    }

    // What the first two bytes of an engine-level input choose: byte 0 the account's
    // state, byte 1 the listed call's state (low nibble) and direction (bit 4). Returns the
    // listed call, or null when there is none to fuzz against (no free RTP port).
    ISipCallPtr Prepare(uint8_t AccountByte, uint8_t CallByte)
    {
        ResetAccount(static_cast<TAccountState>(AccountByte % 7));
        try {
            return ListCall(static_cast<TCallState>((CallByte & 0x0F) % 10),
                            (CallByte & 0x10) ? ctIncoming : ctOutgoing);
        } catch (const std::exception&) {
            return nullptr;
        }
    }

    // One datagram from the peer. Exceptions are dropped as the socket thread drops them.
    void Receive(const uint8_t* Data, size_t Size)
    {
        try {
            Engine->OnUdpReceive(kPeerIP, FPeerPort, Data, static_cast<int32_t>(Size));
        } catch (const std::exception&) {
        }
    }

    // Moves the clock on by Ms and runs the transaction timers that are due.
    void StepTimers(int64_t Ms)
    {
        FNowMs += Ms;
        try {
            Engine->RunTimers();
        } catch (const std::exception&) {
        }
    }

    // Releases Listed (when given), every call the input started and every one in Placed.
    void ReleaseAll(const ISipCallPtr& Listed)
    {
        if (Listed)
            Release(Listed);
        for (const ISipCallPtr& invited : Handler->Invited)
            Release(invited);
        Handler->Invited.clear();
        for (const ISipCallPtr& placed : Placed)
            Release(placed);
        Placed.clear();
        StepTimers(kForgetAllMs);  // every transaction of the input given up and forgotten
    }

    std::shared_ptr<TSilentHandler> Handler = std::make_shared<TSilentHandler>();
    std::shared_ptr<TSipEngine> Engine = std::dynamic_pointer_cast<TSipEngine>(CreateSipEngine(0));
    ISipAccountPtr Account;
    // Calls an input placed itself, released with the others.
    std::vector<ISipCallPtr> Placed;

private:
    static constexpr int64_t kForgetAllMs = 200000;
    const int32_t FPeerPort;
    std::atomic<int64_t> FNowMs{0};
    using TText = std::pair<std::string (ISipAccount::*)(), void (ISipAccount::*)(const std::string&)>;
    // Every text of the account that the receive path may change, but the mapped address
    // (which reads as the local one while it is empty).
    static constexpr TText kAccountTexts[] = {
        {&ISipAccount::GetName, &ISipAccount::SetName},
        {&ISipAccount::GetServer, &ISipAccount::SetServer},
        {&ISipAccount::GetProxy, &ISipAccount::SetProxy},
        {&ISipAccount::GetSTUN, &ISipAccount::SetSTUN},
        {&ISipAccount::GetUser, &ISipAccount::SetUser},
        {&ISipAccount::GetPassword, &ISipAccount::SetPassword},
        {&ISipAccount::GetRPort, &ISipAccount::SetRPort},
        {&ISipAccount::GetSTUNIP, &ISipAccount::SetSTUNIP},
        {&ISipAccount::GetLocalIP, &ISipAccount::SetLocalIP},
        {&ISipAccount::GetTag, &ISipAccount::SetTag},
        {&ISipAccount::GetRemoteTag, &ISipAccount::SetRemoteTag},
        {&ISipAccount::GetRes, &ISipAccount::SetRes},
        {&ISipAccount::GetRealm, &ISipAccount::SetRealm},
        {&ISipAccount::GetNonce, &ISipAccount::SetNonce},
        {&ISipAccount::GetCNonce, &ISipAccount::SetCNonce},
        {&ISipAccount::GetOpaque, &ISipAccount::SetOpaque},
        {&ISipAccount::GetQop, &ISipAccount::SetQop},
        {&ISipAccount::GetIMText, &ISipAccount::SetIMText},
        {&ISipAccount::GetBranch, &ISipAccount::SetBranch},
        {&ISipAccount::GetCallID, &ISipAccount::SetCallID},
    };

    std::vector<std::string> FFreshTexts;
    std::array<int32_t, 4> FFreshNumbers{};
    TDateTime FFreshRegistrationTime{};

    std::string Peer() const { return std::string(kPeerIP) + ":" + std::to_string(FPeerPort); }

    // Ends the call without a BYE and takes it off the list.
    void Release(const ISipCallPtr& Call)
    {
        Call->SetState(csInactive);
        Engine->ReleaseCall(Call);
    }
};

}  // namespace quorel::fuzz
