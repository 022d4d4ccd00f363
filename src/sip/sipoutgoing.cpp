// TSipEngine: placing calls, the answers to the engine's INVITEs (initial, with
// credentials, hold and resume), the answer to its CANCEL, and ending calls.
#include <exception>

#include "base/error.h"
#include "base/text.h"
#include "net/iputils.h"
#include "sip/call.h"
#include "sip/callcodec.h"
#include "sip/callrequests.h"
#include "sip/callswitches.h"
#include "sip/digestchallenge.h"
#include "sip/finalresponse.h"
#include "sip/guids.h"
#include "sip/lockguard.h"
#include "sip/sip.h"
#include "sip/sipmessage.h"
#include "sip/statuscodes.h"

namespace quorel {
namespace {

std::string RemoteURIFor(const std::string& Number, const std::string& Server)
{
    if (Number.empty())
        return "sip:" + Server;
    if (Number.find('@') != std::string::npos)
        return "sip:" + Number;
    return "sip:" + Number + "@" + Server;
}

}  // namespace

ISipCallPtr TSipEngine::AddCall(const ISipAccountPtr& Account, const std::string& PhoneNumber, uint32_t InDevice,
                                uint32_t OutDevice)
{
    const auto call = ListOutgoingCall(Account, PhoneNumber, InDevice, OutDevice);
    std::exception_ptr failure;
    {
        TLockGuard lock(*call);
        const std::string text = BuildInviteRequest(*call, GetCodecList());
        call->SetState(csConnecting);
        try {
            SendToServer(Account, text);
            return call;
        } catch (const Error&) {
            // The caller gets the error and no call: nobody else would ever release it.
            failure = std::current_exception();
            call->SetState(csInactive);
        }
    }
    ReleaseCall(call);
    std::rethrow_exception(failure);
}

std::shared_ptr<TCall> TSipEngine::ListOutgoingCall(const ISipAccountPtr& Account, const std::string& PhoneNumber,
                                                    uint32_t InDevice, uint32_t OutDevice)
{
    auto call = std::make_shared<TCall>(Account, "", GetEventHandler(), CurrentClock());
    call->SetAudioInDeviceID(int32_t(InDevice));
    call->SetAudioOutDeviceID(int32_t(OutDevice));
    call->SetContactServerIP(Account->GetServerIP());
    call->SetCallType(ctOutgoing);
    call->SetSilenceTimeout(uint32_t(GetSilenceTimeout()));
    call->SetSilenceThreshold(GetSilenceThreshold());
    call->HoldLocalRtpPort(AllocRtpPort());
    call->SetRemoteUser(PhoneNumber);
    call->SetLocalSeqNum(NextRegSeqNo());
    const std::string server = Account->GetServer();
    const std::string user = Account->GetUser();
    call->SetRemoteURI(RemoteURIFor(PhoneNumber, server));
    call->SetLocalURI(user.empty() ? "sip:" + server : "sip:" + user + "@" + server);
    MarkCallStart(call);
    FCalls.AddCall(call);
    return call;
}

void TSipEngine::SendInvite(const ISipCallPtr& Call, bool WithCredentials)
{
    if (!FActive)
        throw Error("not active");
    // A retry with credentials takes the next CSeq too (RFC 3261 section 22.2).
    Call->SetLocalSeqNum(NextRegSeqNo());
    const std::string codecs = GetCodecList();
    SendToServer(Call->GetAccount(),
                 WithCredentials ? BuildAuthInviteRequest(*Call, codecs) : BuildInviteRequest(*Call, codecs));
}

void TSipEngine::SendCallAck(const ISipCallPtr& Call, const TSipMessage& Response)
{
    SendToServer(Call->GetAccount(), BuildAckRequest(Response));
}

bool TSipEngine::RefuseCall(const ISipCallPtr& Call, const TSipMessage& Msg)
{
    // Kept first: becoming inactive reports the end, and the report carries the refusal.
    KeepFinalResponse(*Call, Msg);
    StopCallMedia(*Call);
    Call->SetState(csInactive);
    Call->GetDisconnectEvent().Set();
    return true;
}

TSipEngine::TInviteOutcome TSipEngine::HandleInviteResponse(const ISipCallPtr& Call, const TSipMessage& Msg,
                                                            const std::string& ContactIP)
{
    const std::string& res = Msg.Res;
    Call->SetLastStatus(NumberOr(res, 0));
    const TCallState state = Call->GetState();
    const bool latest = Msg.CSeq == std::to_string(Call->GetLocalSeqNum());
    if (res == "401" || res == "403" || res == "407") {
        // A challenge sets up no dialog: the route set stays as the dialog fixed it.
        SendCallAck(Call, Msg);
        if ((state == csConnecting || state == csHold) && res != "403" && latest) {
            Call->SetState(csAutConnecting);
            StoreCallChallenge(*Call, Msg);
            SendInvite(Call, true);
            return ioNone;
        }
        return latest && RefuseCall(Call, Msg) ? ioEnded : ioNone;
    }
    if (res == "100") {
        if (IsConnecting(state))
            Call->SetVia(Msg.Via);
        return ioNone;
    }
    if (res == "180" || res == "183") {
        if (IsSettingUp(state))
            HandleRinging(Call, Msg);
        return ioNone;
    }
    if (res == "200") {
        if (WasCancelled(*Call)) {
            HangUpCrossedAnswer(Call, Msg);
            return ioEnded;
        }
        HandleInviteOk(Call, Msg, ContactIP);
        return ioAnswered;
    }
    if (res == "491" && IsEstablished(state)) {
        SendCallAck(Call, Msg);
        if (latest)
            ReInviteLater(Call);
        return ioNone;
    }
    // A status line cut short (one or two characters) is acknowledged below but ends nothing.
    if (res.size() == 3 && IsNeitherProvisionalNorSuccess(res) && state != csActive) {
        SendCallAck(Call, Msg);
        return RefuseCall(Call, Msg) ? ioEnded : ioNone;
    }
    if (res.empty() || res[0] != '1')
        SendCallAck(Call, Msg);
    return ioNone;
}

void TSipEngine::ReInviteLater(const ISipCallPtr& Call)
{
    // The side that chose the Call-ID waits 2.1 to 4 s, the other up to 2 s, so that the
    // two do not cross again.
    const bool ours = Call->GetCallType() == ctOutgoing;
    const auto now = Elapsed();
    std::lock_guard lock(FTimesLock);
    const auto wait = ours ? std::chrono::milliseconds(std::uniform_int_distribution<int32_t>(2100, 4000)(FRandom))
                           : std::chrono::milliseconds(std::uniform_int_distribution<int32_t>(0, 2000)(FRandom));
    FReInviteAgain[Call.get()] = now + wait;
}

void TSipEngine::SendReInvitesDue(std::chrono::steady_clock::time_point ANow)
{
    std::vector<ISipCallPtr> due;
    for (const ISipCallPtr& call : FCalls.Snapshot()) {
        std::lock_guard lock(FTimesLock);
        const auto found = FReInviteAgain.find(call.get());
        if (found != FReInviteAgain.end() && found->second <= ANow) {
            FReInviteAgain.erase(found);
            due.push_back(call);
        }
    }
    for (const ISipCallPtr& call : due) {
        TLockGuard lock(*call);
        // A call that ended or changed again meanwhile wants nothing more.
        if (!IsEstablished(call->GetState()) || WasByeSent(*call) || FTransactions.InviteInProgress(call->GetCallID()))
            continue;
        call->SetBranch(NewBranch());
        try {
            SendInvite(call, !call->GetRes().empty());
        } catch (const Error&) {
            // Not active any more, or the server cannot be sent to: the session stays as it is.
        }
    }
}

void TSipEngine::HandleRinging(const ISipCallPtr& Call, const TSipMessage& Msg)
{
    Call->SetState(csRinging);
    Call->SetVia(Msg.Via);
    Call->SetRouteSet(Msg);
    Call->SetRemoteTarget(Msg.Contact);
    Call->SetLocalSeqNum(NumberOr(Msg.CSeq, 1));
    Call->SetRemoteSeqNum(0);
    Call->SetRemoteTag(Msg.ToTag);
    Call->SetRemoteURI(Msg.ToURI);
    Call->SetRemoteRtpPort(NumberOr(Msg.RtpPort, 0));
    Call->SetRemoteRtpAddress(Msg.RtpAddress);
    if (Msg.GetRtpMapCount() > 0)
        ApplyCodec(*Call, ChooseCodec(Codecs(), Msg));
    if (Call->GetRemoteRtpPort() != 0)
        StartCallMedia(*Call);  // early media: the far end's ring-back or announcement
    if (Msg.Res == "180") {
        if (const ISipEventHandlerPtr handler = GetEventHandler())
            handler->NotifyRingback(Call);
        Call->GetRingBackEvent().Pulse();
    }
}

void TSipEngine::HandleInviteOk(const ISipCallPtr& Call, const TSipMessage& Msg, const std::string& ContactIP)
{
    if (Msg.GetRtpMapCount() > 0)
        ApplyCodec(*Call, ChooseCodec(Codecs(), Msg));
    if (Call->GetRemoteTag().empty())
        Call->SetRemoteTag(Call->GetCallType() == ctOutgoing ? Msg.ToTag : Msg.FromTag);
    // The answer to the first INVITE sets up the dialog and fixes its route set (RFC 3261
    // section 12.1.2); the answer to a re-INVITE leaves the route set and moves only the
    // remote target (section 12.2.1.2).
    const TCallState before = Call->GetState();
    const bool settingUp = IsSettingUp(before);
    if (before != csHold)
        Call->SetState(csActive);
    Call->SetVia(Msg.Via);
    if (settingUp && !Msg.RecordRoute.empty())
        Call->SetRouteSet(Msg);
    Call->SetRemoteTarget(Msg.Contact);
    const ISipAccountPtr account = Call->GetAccount();
    if (Msg.ContactServer != account->GetServer() && Msg.ContactServer != account->GetServerIP()) {
        Call->SetContactServerIP(ContactIP.empty() ? account->GetServerIP() : ContactIP);
        if (!ContactIP.empty())
            Call->SetContactPort(Msg.ContactPort);
    }
    const int32_t port = NumberOr(Msg.RtpPort, 0);
    const bool moved = Call->GetRemoteRtpPort() != port || Call->GetRemoteRtpAddress() != Msg.RtpAddress;
    if (moved && Call->GetRemoteRtpAddress() != "0.0.0.0" && !Msg.RtpAddress.empty() && Msg.RtpAddress != "0.0.0.0" &&
        port != 0) {
        // The media follows the answer: stopped, pointed at the new address, started again.
        Call->SetRemoteRtpPort(port);
        Call->SetRemoteRtpAddress(Msg.RtpAddress);
        RestartCallMedia(*Call);
    }
    SendToServer(account, BuildAuthAckRequest(*Call, Msg));
}

void TSipEngine::HangUpCrossedAnswer(const ISipCallPtr& Call, const TSipMessage& Msg)
{
    // The far end answered while our CANCEL was on its way: its dialog is set up, so it
    // gets the ACK and then a BYE, or it keeps a call that nobody hangs up.
    Call->SetRemoteTag(Msg.ToTag);
    Call->SetRemoteTarget(Msg.Contact);
    if (!Msg.RecordRoute.empty())
        Call->SetRouteSet(Msg);
    const ISipAccountPtr account = Call->GetAccount();
    SendToServer(account, BuildAuthAckRequest(*Call, Msg));
    Call->SetBranch(NewBranch());
    Call->SetLocalSeqNum(NextRegSeqNo());
    SendToServer(account, BuildByeRequest(*Call));
    MarkByeSent(*Call);
    StopCallMedia(*Call);
    Call->SetState(csInactive);
}

void TSipEngine::ReportInviteOk(const ISipCallPtr& Call)
{
    if (const ISipEventHandlerPtr handler = GetEventHandler())
        handler->NotifyInviteOk(Call);
    Call->GetConnectEvent().Set();
}

void TSipEngine::HandleCancelOk(const ISipCallPtr& Call)
{
    TLockGuard lock(*Call);
    Call->SetState(csInactive);
}

void TSipEngine::EndCall(const ISipCallPtr& Call)
{
    {
        TLockGuard lock(*Call);
        Call->GetDisconnectEvent().Set();
        // A call waiting for its transfer's outcome is still up: it ends with a BYE too.
        if (IsAnswered(Call->GetState())) {
            Call->SetBranch(NewBranch());
            Call->SetLocalSeqNum(NextRegSeqNo());
            SendToServer(Call->GetAccount(), BuildByeRequest(*Call));
            MarkByeSent(*Call);
        } else if (Call->GetCallType() == ctOutgoing) {
            SendToServer(Call->GetAccount(), BuildCancelRequest(*Call));
            MarkCancelled(*Call);
            StopCallMedia(*Call);
        }
    }
    ApplyCallMedia(Call);
}

}  // namespace quorel
