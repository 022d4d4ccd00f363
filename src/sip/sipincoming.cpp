// TSipEngine: calls that arrive (a new INVITE, answering and refusing it), the other
// side's re-INVITE, BYE, CANCEL and INFO within a call, and the routing of every INVITE.
#include "base/error.h"
#include "base/text.h"
#include "net/iputils.h"
#include "sip/call.h"
#include "sip/callcodec.h"
#include "sip/callrequests.h"
#include "sip/callresponses.h"
#include "sip/callswitches.h"
#include "sip/dtmfdigits.h"
#include "sip/finalresponse.h"
#include "sip/guids.h"
#include "sip/lockguard.h"
#include "sip/sdpdirection.h"
#include "sip/sip.h"
#include "sip/sipmessage.h"
#include "sip/sipresponses.h"
#include "sip/statuscodes.h"
#include "sip/viareply.h"

namespace quorel {
namespace {

// The answer to a request within a dialog that is over (RFC 3261 section 12.2.2).
constexpr const char* kNoDialog = "481 Call/Transaction Does Not Exist";

}  // namespace

void TSipEngine::SendReply(const ISipAccountPtr& Account, const TSipMessage& Msg, const std::string& SourceIP,
                           int32_t SourcePort, const std::string& Text)
{
    if (const std::optional<TReplyTarget> target = ReplyTarget(Msg.Via, SourceIP, SourcePort))
        SendText(Text, target->IP, target->Port);
    else
        SendToServer(Account, Text);
}

void TSipEngine::KeepInviteReplyTarget(const ISipCallPtr& Call, const TSipMessage& Msg, const std::string& SourceIP,
                                       int32_t SourcePort)
{
    const std::optional<TReplyTarget> target = ReplyTarget(Msg.Via, SourceIP, SourcePort);
    Call->SetViaAddress(target ? target->IP : "");
    Call->SetViaPort(target ? std::to_string(target->Port) : "");
}

void TSipEngine::SendInviteResponse(const ISipCallPtr& Call, const std::string& Text)
{
    const std::string ip = Call->GetViaAddress();
    const int32_t port = NumberOr(Call->GetViaPort(), 0);
    if (ip.empty() || port <= 0)
        SendToServer(Call->GetAccount(), Text);
    else
        SendText(Text, ip, port);
}

void TSipEngine::HandleInvite(const TSipMessage& Msg, const std::string& SourceIP, int32_t SourcePort)
{
    // The Contact host of a new call or of an answer is looked up before the call list is
    // locked: a lookup may take seconds, and the application waits for that lock.
    std::string contactIP;
    if (!Msg.ContactServer.empty() && (Msg.Res.empty() || Msg.Res == "200"))
        if (const std::vector<std::string> addresses = Resolve(Msg.ContactServer); !addresses.empty())
            contactIP = addresses.front();
    // Whether a message for no call came from a server of ours is decided before the lock
    // too: it may look names up.
    const ISipAccountPtr sender = FindCall(Msg.CallID) ? nullptr : AccountOfServer(SourceIP, SourcePort);
    ISipCallPtr release;
    ISipCallPtr touched;
    bool answered = false;
    {
        TLockGuard list(FCalls);
        const ISipCallPtr call = FindCall(Msg.CallID);
        if (!call && !Msg.Res.empty()) {
            AckOrphanAnswer(Msg, sender);
        } else if (!call && !Msg.ToTag.empty()) {
            // A request within a dialog that is over here (our BYE has been answered):
            // it must not ring as a new call (RFC 3261 section 12.2.2).
            if (sender)
                SendReply(sender, Msg, SourceIP, SourcePort, BuildResponse(Msg, kNoDialog));
        } else if (!call) {
            release = HandleNewInvite(Msg, SourceIP, SourcePort, sender, contactIP);
        } else {
            touched = call;
            TLockGuard lock(*call);
            const TCallState state = call->GetState();
            if (Msg.Res == "487") {
                SendCallAck(call, Msg);
                // A call we cancelled has its final answer now: it is over.
                if (state == csInactive)
                    release = call;
            }
            const bool handled = IsSettingUp(state) || IsEstablished(state);
            // A final refusal is acknowledged whatever became of the call, or it comes again.
            if (!handled && IsFinalRefusal(Msg.Res) && Msg.Res != "487")
                SendCallAck(call, Msg);
            if (state == csInactive && Msg.Res == "200" && WasCancelled(*call)) {
                HangUpCrossedAnswer(call, Msg);
                release = call;
            }
            if (Msg.Res.empty()) {
                HandleCallInvite(call, Msg, SourceIP, SourcePort);
            } else if (handled) {
                switch (HandleInviteResponse(call, Msg, contactIP)) {
                case ioAnswered: answered = true; break;
                case ioEnded: release = call; break;
                case ioNone: break;
                }
            }
        }
    }
    // Media changes the answer asked for are made with no list or call lock held.
    if (touched)
        ApplyCallMedia(touched);
    if (answered)
        ReportInviteOk(touched);
    if (release)
        ReleaseCall(release);
}

void TSipEngine::AckOrphanAnswer(const TSipMessage& Msg, const ISipAccountPtr& Sender)
{
    // The answer to a re-INVITE of a call that has ended meanwhile (the far end hung up):
    // without the ACK the proxy repeats it. Only a server of ours gets one.
    if (Sender && IsFinalRefusal(Msg.Res))
        SendToServer(Sender, BuildAckRequest(Msg));
}

ISipCallPtr TSipEngine::HandleNewInvite(const TSipMessage& Msg, const std::string& SourceIP, int32_t SourcePort,
                                        const ISipAccountPtr& Sender, const std::string& ContactIP)
{
    ISipAccountPtr account = FAccounts.FindAccountByUser(Msg.ToUser, Msg.FromServerName);
    if (!account)
        account = FAccounts.FindAccountByUser(Msg.InviteUser, Msg.FromServerName);
    if (!account || Msg.InviteUser.empty() || !Sender)
        return nullptr;
    // The call belongs to the account whose server sent it: its answers go back there.
    account = Sender;
    // Every line of the application is taken: the caller hears busy at once, never a ring
    // that nobody could answer.
    if (AtCallLimit()) {
        SendReply(account, Msg, SourceIP, SourcePort, BuildResponse(Msg, "486 Busy here", NewTag()));
        return nullptr;
    }
    const std::vector<int32_t> codecs = Codecs();
    TCodecChoice codec = ChooseCodec(codecs, Msg);
    if (Msg.GetRtpMapCount() == 0 && !codecs.empty())
        codec = {codecs.front(), codecs.front()};
    if (!codec) {
        SendReply(account, Msg, SourceIP, SourcePort, BuildNotAcceptableResponse(Msg));
        return nullptr;
    }
    const ISipEventHandlerPtr handler = GetEventHandler();
    const auto call = std::make_shared<TCall>(account, Msg.CallID, handler, CurrentClock());
    TLockGuard lock(*call);
    call->HoldLocalRtpPort(AllocRtpPort());
    call->SetRemoteRtpAddress(Msg.RtpAddress);
    call->SetRemoteRtpPort(NumberOr(Msg.RtpPort, 0));
    call->SetSilenceTimeout(uint32_t(GetSilenceTimeout()));
    call->SetSilenceThreshold(GetSilenceThreshold());
    call->SetFromAddr(Msg.FromAddr);
    call->SetToAddr(Msg.ToAddr);
    call->SetLocalURI(Msg.ToURI);
    call->SetRemoteURI(Msg.FromURI);
    call->SetRemoteTag(Msg.FromTag);
    ApplyCodec(*call, codec);
    call->SetEnableAudioOut(true);
    call->SetEnableAudioIn(true);
    call->SetCallType(ctIncoming);
    call->SetVia(Msg.Via);
    KeepInviteReplyTarget(call, Msg, SourceIP, SourcePort);
    call->SetRemoteSeqNum(NumberOr(Msg.CSeq, 0));
    call->SetLocalSeqNum(NextRegSeqNo());
    call->SetRouteSet(Msg);
    call->SetRemoteTarget(Msg.Contact);
    call->SetRemoteUser(Msg.FromUser);
    call->SetServer(Msg.ToServer);
    // A Contact host that does not resolve is kept as it stands.
    call->SetContactServerIP(ContactIP.empty() ? Msg.ContactServer : ContactIP);
    call->SetContactPort(Msg.ContactPort);
    MarkCallStart(call);
    FCalls.AddCall(call);
    try {
        // The 100 without a To tag, the 180 with the dialog's (RFC 3261 section 8.2.6.2).
        SendReply(account, Msg, SourceIP, SourcePort, BuildResponse(Msg, "100 Trying"));
        SendReply(account, Msg, SourceIP, SourcePort, BuildResponse(Msg, "180 Ringing", call->GetLocalTag()));
    } catch (const Error&) {
        // The Via names no address an answer can go to: a call that can never be answered
        // is not offered, and gives its port back at once.
        return call;
    }
    if (const ISipEventHandlerPtr current = GetEventHandler()) {
        current->NotifyInvite(call);
        return nullptr;
    }
    // Nobody can answer: refuse at once, and let the call go with its port.
    SendBusy(call);
    return call;
}

bool TSipEngine::AtCallLimit()
{
    const int32_t most = FMaxCalls;
    if (most <= 0)
        return false;
    // A call counts until it has ended. An incoming call is inactive until the application
    // lets it ring, and leaves the list as soon as it ends; an outgoing call that is over but
    // still listed (cancelled, waiting for its final answer) does not count.
    int32_t live = 0;
    for (int32_t i = 0; i < FCalls.Count(); ++i)
        if (const ISipCallPtr call = FCalls.GetCall(i);
            call && (call->GetState() != csInactive || call->GetCallType() == ctIncoming))
            ++live;
    return live >= most;
}

void TSipEngine::AnswerCall(const ISipCallPtr& Call)
{
    {
        TLockGuard lock(*Call);
        SendInviteResponse(Call, BuildInviteOkResponse(*Call));
        Call->SetState(csActive);
        StartCallMedia(*Call);
    }
    ApplyCallMedia(Call);
}

void TSipEngine::SendBusy(const ISipCallPtr& Call)
{
    DeclineCall(Call, "486 Busy here");
}

void TSipEngine::DeclineCall(const ISipCallPtr& Call, const std::string& Status)
{
    SendInviteResponse(Call, BuildCallResponse(*Call, Status));
}

bool TSipEngine::RefuseOvertaken(const ISipCallPtr& Call, const TSipMessage& Msg, const std::string& SourceIP,
                                 int32_t SourcePort)
{
    // Acting on it would undo the later request: an older hold after the resume. It is out
    // of order, and refused with 500 (RFC 3261 section 12.2.2).
    if (!Msg.Res.empty() || NumberOr(Msg.CSeq, 0) >= Call->GetRemoteSeqNum())
        return false;
    SendReply(Call->GetAccount(), Msg, SourceIP, SourcePort, BuildResponse(Msg, "500 Server Internal Error"));
    return true;
}

bool TSipEngine::RefuseEnded(const ISipCallPtr& Call, const TSipMessage& Msg, const std::string& SourceIP,
                             int32_t SourcePort)
{
    if (!WasByeSent(*Call) && !WasCancelled(*Call))
        return false;
    SendReply(Call->GetAccount(), Msg, SourceIP, SourcePort, BuildResponse(Msg, kNoDialog));
    return true;
}

void TSipEngine::HandleCallInvite(const ISipCallPtr& Call, const TSipMessage& Msg, const std::string& SourceIP,
                                  int32_t SourcePort)
{
    Call->SetLastStatus(0);
    if (RefuseOvertaken(Call, Msg, SourceIP, SourcePort) || RefuseEnded(Call, Msg, SourceIP, SourcePort))
        return;
    const TCallState state = Call->GetState();
    if (FTransactions.InviteInProgress(Call->GetCallID())) {
        // Both ends asked for a change at once: ours goes on, the far end tries again
        // later (RFC 3261 section 14.2).
        SendReply(Call->GetAccount(), Msg, SourceIP, SourcePort, BuildResponse(Msg, "491 Request Pending"));
    } else if (IsAnswered(state)) {
        HandleReInvite(Call, Msg, SourceIP, SourcePort);
    } else if (Call->GetCallType() == ctOutgoing) {
        // A call of ours that never got up, or is over: no dialog to change.
        SendReply(Call->GetAccount(), Msg, SourceIP, SourcePort, BuildResponse(Msg, kNoDialog));
    }
    // An incoming call not answered yet takes no second INVITE: it is the first one again.
}

void TSipEngine::HandleReInvite(const ISipCallPtr& Call, const TSipMessage& Msg, const std::string& SourceIP,
                                int32_t SourcePort)
{
    // A re-INVITE may move the peer's contact, never the route set the dialog fixed. Its
    // CSeq is the far end's: ours goes on from where it was (RFC 3261 section 12.2.1.1).
    Call->SetVia(Msg.Via);
    KeepInviteReplyTarget(Call, Msg, SourceIP, SourcePort);
    Call->SetRemoteTarget(Msg.Contact);
    Call->SetRemoteSeqNum(NumberOr(Msg.CSeq, 0));
    Call->SetFromAddr(Msg.FromAddr);
    Call->SetToAddr("To: <" + Msg.ToURI + ">");
    Call->SetRemoteRtpPort(NumberOr(Msg.RtpPort, 0));
    Call->SetRemoteRtpAddress(Msg.RtpAddress);
    if (Msg.GetRtpMapCount() > 0)
        ApplyCodec(*Call, ChooseCodec(Codecs(), Msg));
    if (Call->GetRemoteRtpPort() != 0)
        StartCallMedia(*Call);
    Call->SetSessionNo(Call->GetSessionNo() + 1);
    // A held call stays held whatever the far end offers; the far end's own hold gets an
    // answer that only receives (RFC 3264 section 6.1).
    SendInviteResponse(Call,
                       BuildInviteOkResponse(*Call, AnswerDirection(OfferedDirection(Msg.Sdp), Call->GetOnHold())));
}

void TSipEngine::HandleBye(const TSipMessage& Msg, const std::string& SourceIP, int32_t SourcePort)
{
    const ISipCallPtr call = FindCall(Msg.CallID);
    if (!call)
        return;
    {
        TLockGuard lock(*call);
        if (RefuseOvertaken(call, Msg, SourceIP, SourcePort))
            return;
        call->SetRemoteSeqNum(NumberOr(Msg.CSeq, 0));
        if (!Msg.Via.empty())
            call->SetVia(Msg.Via);
        // Kept before the state: becoming inactive reports the end with it.
        KeepFinalResponse(*call, Msg);
        call->SetState(csInactive);
        if (Msg.Res.empty()) {
            call->GetDisconnectEvent().Set();
            SendReply(call->GetAccount(), Msg, SourceIP, SourcePort, BuildResponse(Msg, "200 OK"));
        }
    }
    ReleaseCall(call);
}

void TSipEngine::HandleCancel(const TSipMessage& Msg, const std::string& SourceIP, int32_t SourcePort)
{
    const ISipCallPtr call = FindCall(Msg.CallID);
    if (!call)
        return;
    if (Msg.Res == "487")
        SendCallAck(call, Msg);
    if (Msg.Res == "200") {
        HandleCancelOk(call);
        return;
    }
    if (!Msg.Res.empty() && Msg.Res != "487")
        return;
    {
        TLockGuard lock(*call);
        KeepFinalResponse(*call, Msg);
        call->SetState(csInactive);
    }
    ReleaseCall(call);  // stops the media too
    // The CANCEL gets its 200, the INVITE its 487 (RFC 3261 section 9.2).
    SendReply(call->GetAccount(), Msg, SourceIP, SourcePort, BuildResponse(Msg, "200 OK"));
    SendInviteResponse(call, BuildCallResponse(*call, "487 Request terminated"));
}

void TSipEngine::HandleInfo(const TSipMessage& Msg, const std::string& SourceIP, int32_t SourcePort)
{
    const ISipCallPtr call = FindCall(Msg.CallID);
    if (!call || !Msg.Res.empty())
        return;
    const ISipAccountPtr account = call->GetAccount();
    if (!account || account->GetState() != rsConnected)
        return;
    TLockGuard lock(*call);
    if (RefuseOvertaken(call, Msg, SourceIP, SourcePort) || RefuseEnded(call, Msg, SourceIP, SourcePort))
        return;
    call->SetRemoteSeqNum(NumberOr(Msg.CSeq, 0));
    SendReply(account, Msg, SourceIP, SourcePort, BuildOkResponse(Msg));
    const std::string digit = MapInfoSignal(Msg.Signal);
    if (digit.size() != 1)
        return;
    if (const ISipEventHandlerPtr handler = GetEventHandler())
        handler->NotifyDtmf(call, digit[0]);
    if (IsUserInputDigit(digit[0])) {
        call->SetUserInput(call->GetUserInput() + digit);
        call->GetDtmfEvent().Pulse();
    }
}

}  // namespace quorel
