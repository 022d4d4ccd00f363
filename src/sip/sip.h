// TSipEngine: the SIP user agent behind ISipEngine. It owns the SIP socket, the account
// and call lists, the codec preference list, the RTP port pool and the engine-wide CSeq
// counter; it turns application operations into SIP text and every received datagram
// into state changes, answers and notifications.
//
// The class is split by role: sip.cpp (lifecycle, properties, sending, receive path and
// routing, timeouts, ports), sipregister.cpp (registration and STUN), sipoutgoing.cpp
// (placing and ending calls), sipincoming.cpp (calls that arrive, requests within a call),
// sipcontrol.cpp (hold, transfer, DTMF, text messages), siptimers.cpp (the transaction
// timers: copies sent again, transactions given up, the timer thread).
//
// Locks, outermost first: FTimerRunLock; the call list or the account list; a call's or an
// account's own lock; FUnregisterLock; an account's registration record (sip/registration.h),
// under which only that account's field lock is taken; then one of the leaf locks
// FEventHandlerLock, FCodecsLock, FSocketLock, FTimesLock, FHooksLock, the lock of the RTP
// port pool, the transaction table's own lock and FTimerControl->Lock, which are never held
// while another lock is taken.
//
// Transactions (sip/transactions.h): every SIP text the engine sends is entered in
// FTransactions before it leaves, and every received datagram is checked against it before
// it is routed; a copy of a request or a response already handled is answered from the
// table (our last response, our ACK) and goes no further than NotifyLog. The timer thread,
// started at activation and joined at deactivation, sleeps on FTimerControl until the
// table's next deadline (or until a send sets an earlier one) and then runs RunTimers: it takes
// FTimerRunLock, takes what is due from the table under the table's lock, gives that up,
// sends the copies (FSocketLock) and then ends what was given up through the same
// operations as the application (list, call and account locks in their order, with the
// media switched after them). With an injected elapsed clock the thread runs nothing: the
// owner of that clock calls RunTimers after moving it.
// Nothing slow runs under a list or call lock: host names are looked up before the call
// list is locked, pauses and un-REGISTER waits run with no lock held, and a call's media
// (the handler's StartMedia and StopMedia, device open and close, thread joins) is
// switched by ApplyCallMedia only after every list and call lock is given up.
// FCodecsLock guards the codec list (read on the socket thread when a call picks its
// codec); FSocketLock guards the socket pointer against deactivation while a send runs.
// What the engine keeps of each account's registration (step times, renewal interval,
// server targets, recovery, the un-REGISTER wait) is in the account's own record.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/iputils.h"
#include "net/srvresolver.h"
#include "net/udp.h"
#include "sip/accounts.h"
#include "sip/call.h"
#include "sip/calls.h"
#include "sip/datetime.h"
#include "sip/enginehooks.h"
#include "sip/registration.h"
#include "sip/rtpportpool.h"
#include "sip/sipints.h"
#include "sip/transactions.h"

namespace quorel {

class TAccount;
class TSipMessage;

// The failure of a registration whose request got no answer from IP:Port.
std::string NoAnswerFrom(const std::string& IP, int32_t Port);

// Create it with std::make_shared (CreateSipEngine does): a received datagram keeps the
// engine alive while it is handled, so a handler may let go of the engine inside a
// notification.
class TSipEngine : public ISipEngine, public std::enable_shared_from_this<TSipEngine> {
public:
    explicit TSipEngine(int32_t ALocalPort);
    ~TSipEngine() override;

    ISipEventHandlerPtr GetEventHandler() override;
    void SetEventHandler(const ISipEventHandlerPtr& Value) override;
    void SetCodecs(const std::vector<int32_t>& Codecs) override;
    int32_t NextRegSeqNo() override;
    void SendInfoDtmf(const ISipCallPtr& Call, const std::string& Digit) override;
    int32_t GetSilenceThreshold() override { return FSilenceThreshold; }
    void SetSilenceThreshold(int32_t Value) override { FSilenceThreshold = Value; }
    int32_t GetSilenceTimeout() override { return FSilenceTimeout; }
    void SetSilenceTimeout(int32_t Value) override { FSilenceTimeout = Value; }
    int32_t GetCodecCount() override;
    int32_t GetCodec(int32_t Index) override;
    void ReleaseCall(const ISipCallPtr& Call) override;
    int32_t GetRtpPortMin() override { return FRtpPorts.GetMin(); }
    void SetRtpPortMin(int32_t Value) override { FRtpPorts.SetMin(Value); }
    int32_t GetRtpPortMax() override { return FRtpPorts.GetMax(); }
    void SetRtpPortMax(int32_t Value) override { FRtpPorts.SetMax(Value); }
    std::string GetCodecList() override;
    void PlayWavFile(const ISipCallPtr& Call, const std::string& FileName) override;
    void PlayText(const ISipCallPtr& Call, const std::string& Text, int32_t VoiceIndex) override;
    void SendRfc2833Dtmf(const ISipCallPtr& Call, const std::string& Digit) override;
    void SendRegister(const ISipAccountPtr& Account) override;
    void RegisterAccount(const ISipAccountPtr& Account) override;
    void UnRegisterAccount(const ISipAccountPtr& Account) override;
    void AnswerCall(const ISipCallPtr& Call) override;
    void SendBusy(const ISipCallPtr& Call) override;
    void DeclineCall(const ISipCallPtr& Call, const std::string& Status) override;
    void EndCall(const ISipCallPtr& Call) override;
    void HoldCall(const ISipCallPtr& Call) override;
    void UnHoldCall(const ISipCallPtr& Call) override;
    void TransferCall(const ISipCallPtr& Call, const std::string& PhoneNumber) override;
    int32_t GetLocalPort() override { return FLocalPort; }
    void SetLocalPort(int32_t Value) override { FLocalPort = Value; }
    bool GetActive() override { return FActive; }
    void SetActive(bool Value) override;
    ISipAccountPtr AddAccount(const std::string& STUN, const std::string& Server, const std::string& User,
                              const std::string& Password, const std::string& Proxy) override;
    ISipCallPtr AddCall(const ISipAccountPtr& Account, const std::string& PhoneNumber, uint32_t InDevice,
                        uint32_t OutDevice) override;
    void SendBuffer(const uint8_t* Buffer, int32_t Size, int32_t Port, const std::string& IP) override;
    ISipAccountPtr FindAccount(const std::string& CallID) override;
    void SendTextMessage(const ISipAccountPtr& Account, const std::string& PhoneNumber,
                         const std::string& Text) override;
    void CheckTimeouts() override;
    int32_t GetMaxCalls() override { return FMaxCalls; }
    void SetMaxCalls(int32_t Value) override { FMaxCalls = Value; }
    void UnRegisterAllBindings(const ISipAccountPtr& Account) override;

    // Runs the transaction timers that are due by the elapsed clock: copies sent again, and
    // transactions given up (an unanswered INVITE ends its call with reason "408", an
    // unanswered BYE ends the call here, an unanswered REGISTER ends the registration, our
    // 2xx to an INVITE never acknowledged hangs the call up with a BYE). Returns once any
    // run of the timer thread has ended too. Must be called with no engine lock held.
    void RunTimers();
    // Transactions the engine still keeps (client and server), for the tests' checks.
    size_t TransactionCount() { return FTransactions.Count(); }

    // Sends the REGISTER again with digest credentials: the registering form when Expires
    // is not 0, else the un-registering one. Does nothing while inactive.
    void AutRegister(const ISipAccountPtr& Account, int32_t Expires);
    // Sends the un-REGISTER that removes the bindings of Scope.
    void SendUnregister(const ISipAccountPtr& Account, TUnregisterScope Scope);

    // The socket's receive handler; also the entry for feeding datagrams without a socket.
    void OnUdpReceive(const std::string& IP, int32_t Port, const uint8_t* Buffer, int32_t Size);
    // The socket's keep-alive handler: CR LF CR LF to every account's server.
    void OnUdpKeepAlive();

    // Replaces what the engine asks the outside world for: its clocks and its name lookups
    // (sip/enginehooks.h). May be called while the engine runs; a lookup or clock read
    // already under way finishes with the hook it began with.
    void SetHooks(TSipEngineHooks Hooks);
    // The hooks in force, for changing one of them.
    TSipEngineHooks Hooks() const;
    // Replaces the pause after each BYE and un-REGISTER (100 ms), which gives the far end
    // time to take the request before the next one or the socket's close; zero drops it.
    void SetTearDownPause(std::chrono::milliseconds Pause) { FTearDownPause = Pause.count(); }
    // The call AddCall places, listed with its RTP port but without its INVITE sent: for
    // fixtures that set up a dialog's state by hand. The call is released as any other.
    std::shared_ptr<TCall> ListOutgoingCall(const ISipAccountPtr& Account, const std::string& PhoneNumber,
                                            uint32_t InDevice, uint32_t OutDevice);
    // Draws an RTP port from the pool (sip/rtpportpool.h), bound, or throws. The port
    // stays ours (for no other call) until ReleaseCall gives it back.
    TUdpPortHold AllocRtpPort() { return FRtpPorts.Take(); }
    // Seconds after which a registered account is refreshed (600 unless its registrar
    // granted a shorter lifetime).
    int32_t RefreshInterval(const ISipAccountPtr& Account);

private:
    // Each received datagram, SIP or not (not the MESSAGE method): a request goes by its
    // method, a response by the method of its CSeq, anything else to HandleStunAnswer.
    void HandleMessage(const TSipMessage& Msg, const std::string& SourceIP, int32_t SourcePort);
    void SendText(const std::string& Text, const std::string& IP, int32_t Port);
    void SendToServer(const ISipAccountPtr& Account, const std::string& Text);
    void LogText(const std::string& Text);
    ISipCallPtr FindCall(const std::string& CallID);
    // Stamps a call's start on the monotonic clock, for its setup timeout.
    void MarkCallStart(const ISipCallPtr& Call);
    // The registration record of Account (every account is one AddAccount made), locked.
    static TRegistration::TLocked RegistrationOf(const ISipAccountPtr& Account);
    // The hooks' answers: each hook is copied under FHooksLock and called after it is
    // given up. CurrentClock is the local clock itself, for a call to keep.
    TClock CurrentClock() const;
    TDateTime Now() const { return CurrentClock()(); }
    std::chrono::steady_clock::time_point Elapsed() const;
    std::vector<std::string> Resolve(const std::string& Name) const;
    // Sleeps the tear-down pause; called with no lock held.
    void TearDownPause() const;
    // Deactivation, step by step; each runs with no lock held. Deactivate ends the calls,
    // un-registers and waits, forgets, and closes, and throws the first failure of a BYE
    // or un-REGISTER once all is done.
    void Deactivate();
    // Sends a BYE for every call that is up; returns the first failure.
    std::exception_ptr EndCalls();
    // Un-registers each registered account of Accounts and waits (2 s at most, all
    // together) for the final answers; returns the first failure to send.
    std::exception_ptr UnregisterAndWait(const std::vector<ISipAccountPtr>& Accounts);
    // Stops the timers and forgets every transaction, call and account, and all that was
    // kept of them (Accounts, the list as it was, have their registration records cleared).
    void Forget(const std::vector<ISipAccountPtr>& Accounts);
    // Closes the socket, joining its thread.
    void Close();

    // Transaction timers (siptimers.cpp).
    struct TTimerControl {
        std::mutex Lock;  // a leaf lock, held only to read or change the members
        std::condition_variable Wake;
        bool Stop = false;
        bool Poked = false;
        // The deadline (elapsed clock) the thread sleeps until; none while it is awake.
        std::optional<TTransactions::TTime> Until;
    };
    // The timer thread's loop; it holds the engine only while it runs the timers, so that
    // the last owner may let go meanwhile.
    static void TimerLoop(const std::weak_ptr<TSipEngine>& Weak, const std::shared_ptr<TTimerControl>& Control);
    // Runs what is due (unless the clock is injected) and says how long to sleep, and until
    // when by the elapsed clock: a send with a deadline no earlier need not wake it.
    std::pair<std::chrono::nanoseconds, std::optional<TTransactions::TTime>> TimerStep();
    void StartTimerThread();
    // Stops the timer thread and joins it (lets it go when called on it); no lock held.
    void StopTimerThread();
    // Wakes the timer thread.
    void PokeTimers();
    // Wakes the timer thread if the table's earliest deadline after a send (Deadline) comes
    // before the one it sleeps until, or if it is awake (it then looks again before it sleeps).
    void PokeTimers(std::optional<TTransactions::TTime> Deadline);
    void SendCopies(const std::vector<TTransactions::TCopy>& Copies);
    void GiveUp(const TTransactions::TGivenUp& Transaction);
    // An INVITE given up: a call still being set up is offered again at its account's
    // current target when Retarget (the account failed over from where it went), else it
    // ends with reason "408". Takes the call's lock; sends after giving it up.
    void GiveUpInvite(const ISipCallPtr& Call, bool Retarget);
    // A REGISTER or un-REGISTER without any answer: the account is no longer registered;
    // Reason says so to the user.
    void GiveUpRegistration(const ISipAccountPtr& Account, const std::string& Reason);
    void CheckAccountTimeout(const ISipAccountPtr& Account, std::chrono::steady_clock::time_point ANow);
    // Sends a REGISTER: the user's, a refresh or a retry. A server name that does not
    // resolve, or a send that fails (the network is down), counts as a failed attempt
    // rather than an error for the application.
    void RetryRegister(const ISipAccountPtr& Account, std::chrono::steady_clock::time_point ANow);
    // A registration attempt failed in a way that may pass: the account is offline with
    // Reason as its failure, the next attempt is scheduled, and only the first failure of
    // the outage is reported.
    void RegistrationFailed(const ISipAccountPtr& Account, std::chrono::steady_clock::time_point ANow,
                            const std::string& Reason);
    // The registrar refused the account (Reason: its status line): no more tries, reported.
    void RegistrationRefused(const ISipAccountPtr& Account, const std::string& Reason);
    // The service records of Name by the lookup in force; none when there are none or the
    // lookup fails. Blocks: no lock may be held.
    std::vector<TSipTarget> LookUpService(const std::string& Name);
    // An account whose server name did not resolve when it was added is looked up again
    // (as a service or as a host, as AddAccount did); once it resolves it keeps the address.
    // Blocks: no lock may be held.
    void LookUpServerAgain(const ISipAccountPtr& Account);
    // Moves Account to the next target of its server's service records; false when it was
    // at the last one (it is put back at the first for the next round).
    bool NextServerTarget(const ISipAccountPtr& Account);
    // A request of Account sent to Failed went unanswered. If Failed is the account's
    // current service target, the account moves to the next one (after the last, back to
    // the first); another request may have moved it already. Returns the target now in
    // use when it comes after Failed in the list (a retry may go there), else none.
    std::optional<TSipTarget> FailOver(const ISipAccountPtr& Account, const TSipTarget& Failed);
    // Seconds from the start of Call (MarkCallStart) to ANow; -1 when unknown.
    double SecondsSinceCallStart(const ISipCall* Call, std::chrono::steady_clock::time_point ANow);

    // Registration (sipregister.cpp).
    // Each datagram in which no method was found (STUN answers, anything unreadable); only
    // a STUN Binding Response to one of our requests acts.
    void HandleStunAnswer(const std::string& Bytes);
    void HandleRegisterResponse(const TSipMessage& Msg);
    void StoreChallenge(const ISipAccountPtr& Account, const TSipMessage& Msg);
    void StoreGrantedLifetime(const ISipAccountPtr& Account, const TSipMessage& Msg);
    void NotifyRegistrationOk(const ISipAccountPtr& Account);
    // Stamps a registration step: the account's registration time from the local clock,
    // and the step's start on the monotonic clock for the timeouts.
    void MarkRegistrationStep(const ISipAccountPtr& Account);
    void NotifyRegistrationBye(const ISipAccountPtr& Account);
    // The un-REGISTER of Account has its final answer: deactivation need not wait for it.
    void UnregisterAnswered(const ISipAccountPtr& Account);

    // A copy of the codec preference list.
    std::vector<int32_t> Codecs();
    // The first listed account whose server or outbound proxy has SourceIP among the
    // addresses its name resolves to, or null. Of several such accounts (servers on one
    // address), the first whose server port is SourcePort wins. A request that belongs to
    // no call is accepted only from such a server, and that account answers it; nothing
    // else may start a call or get an answer from us. Looks names up: no list lock may be
    // held.
    ISipAccountPtr AccountOfServer(const std::string& SourceIP, int32_t SourcePort);
    // Sends a response built from a received request (from SourceIP:SourcePort) where its
    // top Via says (sip/viareply.h); no name is looked up. Without any address known, to
    // the server of Account.
    void SendReply(const ISipAccountPtr& Account, const TSipMessage& Msg, const std::string& SourceIP,
                   int32_t SourcePort, const std::string& Text);
    // Keeps in Call (its ViaAddress and ViaPort) where the answers to the INVITE Msg go: the
    // 200 and every final answer built later from the call.
    void KeepInviteReplyTarget(const ISipCallPtr& Call, const TSipMessage& Msg, const std::string& SourceIP,
                               int32_t SourcePort);
    // Sends an answer to the far end's latest INVITE of Call where KeepInviteReplyTarget
    // said; to the account's server for a call that has none.
    void SendInviteResponse(const ISipCallPtr& Call, const std::string& Text);

    // Outgoing calls (sipoutgoing.cpp). The response handlers run under the call list
    // lock and the call's lock; they only ask for media changes, which the caller makes
    // once both are given up. HandleInviteResponse says what is left to do then: report
    // the answer (after the media started) or release the call that ended. ContactIP is
    // the answer's Contact host, looked up before.
    enum TInviteOutcome { ioNone, ioAnswered, ioEnded };
    void SendInvite(const ISipCallPtr& Call, bool WithCredentials);
    void SendCallAck(const ISipCallPtr& Call, const TSipMessage& Response);
    TInviteOutcome HandleInviteResponse(const ISipCallPtr& Call, const TSipMessage& Msg, const std::string& ContactIP);
    void ReportInviteOk(const ISipCallPtr& Call);
    // Acknowledges a 2xx that crossed our CANCEL and hangs the call up with a BYE.
    void HangUpCrossedAnswer(const ISipCallPtr& Call, const TSipMessage& Msg);
    void HandleRinging(const ISipCallPtr& Call, const TSipMessage& Msg);
    void HandleInviteOk(const ISipCallPtr& Call, const TSipMessage& Msg, const std::string& ContactIP);
    bool RefuseCall(const ISipCallPtr& Call, const TSipMessage& Msg);
    // Our re-INVITE crossed the far end's and got 491: the call goes on as it was, and the
    // re-INVITE is sent again after a random wait (RFC 3261 section 14.1), by SendReInvitesDue.
    void ReInviteLater(const ISipCallPtr& Call);
    void SendReInvitesDue(std::chrono::steady_clock::time_point ANow);
    void HandleCancelOk(const ISipCallPtr& Call);

    // Incoming calls and requests within a call (sipincoming.cpp).
    // INVITE requests, new and within a call, and the answers to ours.
    void HandleInvite(const TSipMessage& Msg, const std::string& SourceIP, int32_t SourcePort);
    // Returns a call to release once the list lock is given up (one that nobody answers).
    // ContactIP is the Contact host already looked up ("" when it does not resolve).
    // Sender is the account of the server the INVITE came from (null for any other sender).
    ISipCallPtr HandleNewInvite(const TSipMessage& Msg, const std::string& SourceIP, int32_t SourcePort,
                                const ISipAccountPtr& Sender, const std::string& ContactIP);
    // Whether as many calls as the application takes have not ended; under the call list lock.
    bool AtCallLimit();
    // An INVITE request for a listed call: a change of the session asked for by the far end
    // while the call is up (active, held by us or being transferred), answered with 491
    // while an INVITE of ours is in progress and with 481 once we have ended the dialog.
    void HandleCallInvite(const ISipCallPtr& Call, const TSipMessage& Msg, const std::string& SourceIP,
                          int32_t SourcePort);
    void HandleReInvite(const ISipCallPtr& Call, const TSipMessage& Msg, const std::string& SourceIP,
                        int32_t SourcePort);
    // A request of the far end within Call whose CSeq is lower than one it already sent
    // (a later request overtook it on the way) gets "500 Server Internal Error" and is not
    // acted on: true when Msg was refused so. Runs under the call's lock.
    bool RefuseOvertaken(const ISipCallPtr& Call, const TSipMessage& Msg, const std::string& SourceIP,
                         int32_t SourcePort);
    // A request within a dialog we have ended (our BYE or CANCEL sent) gets "481" and is not
    // acted on: true when Msg was refused so.
    bool RefuseEnded(const ISipCallPtr& Call, const TSipMessage& Msg, const std::string& SourceIP, int32_t SourcePort);
    // Acknowledges a final refusal to an INVITE of a call that is no longer listed, when it
    // came from a server of ours (Sender, the account of that server).
    void AckOrphanAnswer(const TSipMessage& Msg, const ISipAccountPtr& Sender);
    // The far end's CANCEL, and the answers to ours.
    void HandleCancel(const TSipMessage& Msg, const std::string& SourceIP, int32_t SourcePort);
    // The far end's BYE, and the answer to ours: either ends the call.
    void HandleBye(const TSipMessage& Msg, const std::string& SourceIP, int32_t SourcePort);
    // Only the far end's INFO (a digit); answers to ours are ignored.
    void HandleInfo(const TSipMessage& Msg, const std::string& SourceIP, int32_t SourcePort);

    // Hold, transfer, DTMF, text messages, OPTIONS (sipcontrol.cpp).
    void ChangeHold(const ISipCallPtr& Call, bool OnHold);
    void SendAuthRefer(const ISipCallPtr& Call, const std::string& Number);
    void SendAuthMessage(const TSipMessage& Msg, const ISipAccountPtr& Account, const std::string& User);
    // Which account sent our MESSAGE of Call-ID CallID, kept until its final answer or its
    // giving up; TakeMessageAccount forgets it (null when unknown).
    void KeepMessageAccount(const std::string& Request, const ISipAccountPtr& Account);
    ISipAccountPtr TakeMessageAccount(const std::string& CallID);
    // Only the answers to our REFER (a challenge or a refusal); a REFER from the far end
    // is not taken.
    void HandleRefer(const TSipMessage& Msg);
    void HandleOptions(const TSipMessage& Msg, const std::string& SourceIP, int32_t SourcePort);
    // Both sides of MESSAGE: a text from a server of ours is answered with 200, and the
    // answer to ours either asks for credentials (the retry) or ends it.
    void HandleMessageRequest(const TSipMessage& Msg, const std::string& SourceIP, int32_t SourcePort);
    // Any NOTIFY is answered with 200; within a call being transferred it also counts as
    // the transfer done (its body is not read) and ends the call.
    void HandleNotify(const TSipMessage& Msg, const std::string& SourceIP, int32_t SourcePort);

    std::vector<int32_t> FCodecs;
    std::mutex FCodecsLock;
    std::unique_ptr<TUdpSocket> FUdpSocket;
    std::mutex FSocketLock;
    std::atomic<bool> FActive{false};
    std::atomic<int32_t> FLocalPort;
    TSipAccounts FAccounts;
    TSipCalls FCalls;
    std::atomic<int32_t> FRegSeqNo{0};
    std::mutex FEventHandlerLock;
    TRtpPortPool FRtpPorts{std::random_device{}()};
    std::atomic<int32_t> FSilenceThreshold{800};
    std::atomic<int32_t> FSilenceTimeout{5000};
    std::atomic<int32_t> FMaxCalls{0};
    ISipEventHandlerPtr FEventHandler;
    // Read on the socket thread, the timer thread and the application's, replaced from
    // any thread; FHooksLock is a leaf lock held only to copy or replace them.
    TSipEngineHooks FHooks;
    mutable std::mutex FHooksLock;
    // In milliseconds; atomic because the socket thread's releases read it.
    std::atomic<std::chrono::milliseconds::rep> FTearDownPause{100};
    // When each listed call started, on the monotonic clock; a leaf lock.
    std::map<const ISipCall*, std::chrono::steady_clock::time_point> FCallStarted;
    // The accounts of our MESSAGEs by Call-ID (KeepMessageAccount); same lock.
    std::map<std::string, ISipAccountPtr> FMessageAccounts;
    // When a re-INVITE of ours that met the far end's own (491) is sent again; same lock.
    std::map<const ISipCall*, std::chrono::steady_clock::time_point> FReInviteAgain;
    std::mutex FTimesLock;
    std::minstd_rand FRandom;  // drawn under FTimesLock
    // Deactivation waits on FUnregisterAnswered, under FUnregisterLock, until no account it
    // un-registered awaits its answer (their registration records say); the records' locks
    // are taken under it.
    std::mutex FUnregisterLock;
    std::condition_variable FUnregisterAnswered;
    TTransactions FTransactions;
    // Held by each run of the transaction timers, outermost: a run that the test thread
    // asks for returns only after one of the timer thread's has ended.
    std::mutex FTimerRunLock;
    // Made once, shared with the timer thread, which may outlive the engine by a moment.
    const std::shared_ptr<TTimerControl> FTimerControl = std::make_shared<TTimerControl>();
    std::thread FTimerThread;  // started and joined by SetActive only
    std::atomic<bool> FClockInjected{false};
};

}  // namespace quorel
