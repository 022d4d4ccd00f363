// TSipEngine: hold and resume, blind transfer (REFER, or a redirect while ringing) with
// the NOTIFY that ends it, DTMF by INFO and as RFC 2833 events, text messages with their
// one retry, clips and speech played into a call, and OPTIONS.
#include "base/error.h"
#include "base/text.h"
#include "sip/callrequests.h"
#include "sip/callresponses.h"
#include "sip/digestchallenge.h"
#include "sip/guids.h"
#include "sip/lockguard.h"
#include "sip/sip.h"
#include "sip/sipmessage.h"
#include "sip/siprequests.h"
#include "sip/sipresponses.h"
#include "sip/statuscodes.h"

namespace quorel {

namespace {

// Hold, resume, transfer and digits belong to a call that is up: held or not.
void RequireConnected(ISipCall& Call)
{
    if (!IsEstablished(Call.GetState()))
        throw Error("Call is not connected");
}

}  // namespace

void TSipEngine::ChangeHold(const ISipCallPtr& Call, bool OnHold)
{
    TLockGuard lock(*Call);
    RequireConnected(*Call);
    Call->SetOnHold(OnHold);
    // Held, we offer to send only (RFC 3264 section 8.4); a changed offer has the next
    // version (section 8).
    Call->SetSendRecv(OnHold ? "sendonly" : "sendrecv");
    Call->SetSessionNo(Call->GetSessionNo() + 1);
    Call->SetBranch(NewBranch());
    if (OnHold)
        Call->SetState(csHold);
    SendInvite(Call, !Call->GetRes().empty());
    if (!OnHold)
        Call->SetState(csActive);
}

void TSipEngine::HoldCall(const ISipCallPtr& Call)
{
    ChangeHold(Call, true);
}

void TSipEngine::UnHoldCall(const ISipCallPtr& Call)
{
    ChangeHold(Call, false);
}

void TSipEngine::TransferCall(const ISipCallPtr& Call, const std::string& PhoneNumber)
{
    bool redirected = false;
    {
        TLockGuard lock(*Call);
        if (Call->GetCallType() == ctIncoming && Call->GetState() == csRinging) {
            SendInviteResponse(Call, BuildRedirectResponse(*Call, PhoneNumber));
            Call->SetState(csInactive);
            redirected = true;
        } else {
            if (!FActive)
                throw Error("not active");
            RequireConnected(*Call);
            Call->SetNumberToTransfer(PhoneNumber);
            Call->SetState(csTransferring);
            Call->SetLocalSeqNum(NextRegSeqNo());
            SendToServer(Call->GetAccount(), BuildReferRequest(*Call, PhoneNumber));
        }
    }
    // A redirected call is over: its port goes back to the pool.
    if (redirected)
        ReleaseCall(Call);
}

void TSipEngine::SendAuthRefer(const ISipCallPtr& Call, const std::string& Number)
{
    TLockGuard lock(*Call);
    Call->SetState(csAutTransferring);
    if (!FActive)
        throw Error("not active");
    Call->SetLocalSeqNum(NextRegSeqNo());
    SendToServer(Call->GetAccount(), BuildAuthReferRequest(*Call, Number));
}

void TSipEngine::HandleRefer(const TSipMessage& Msg)
{
    const bool challenge = Msg.Res == "401" || Msg.Res == "403" || Msg.Res == "407";
    if (!challenge && !IsFinalRefusal(Msg.Res))
        return;
    const ISipCallPtr call = FindCall(Msg.CallID);
    if (!call)
        return;
    TLockGuard lock(*call);
    if (!challenge) {
        // The far end refused the transfer: no NOTIFY will follow, and the call goes on.
        if (IsTransferring(call->GetState()))
            call->SetState(csActive);
        return;
    }
    SendCallAck(call, Msg);
    if (call->GetState() != csTransferring) {
        call->SetState(csActive);  // the transfer is given up; the call goes on
        return;
    }
    StoreCallChallenge(*call, Msg);
    SendAuthRefer(call, call->GetNumberToTransfer());
}

void TSipEngine::HandleNotify(const TSipMessage& Msg, const std::string& SourceIP, int32_t SourcePort)
{
    ISipAccountPtr account = FAccounts.FindAccountByUser(Msg.ToUser, Msg.ToServerName);
    if (!account)
        return;
    // A NOTIFY of a call is answered through the call's account; any other only when it
    // came from a server of ours, through that server's account.
    const ISipCallPtr call = FindCall(Msg.CallID);
    account = call ? call->GetAccount() : AccountOfServer(SourceIP, SourcePort);
    if (!account)
        return;
    bool transferred = false;
    if (call) {
        TLockGuard lock(*call);
        if (RefuseOvertaken(call, Msg, SourceIP, SourcePort))
            return;
        // The far end's CSeq space goes on from here (RFC 3261 section 12.2.2).
        call->SetRemoteSeqNum(NumberOr(Msg.CSeq, 0));
        transferred = IsTransferring(call->GetState());
        SendReply(account, Msg, SourceIP, SourcePort, BuildResponse(Msg, "200 OK"));
        if (transferred)
            call->SetState(csActive);
    } else {
        SendReply(account, Msg, SourceIP, SourcePort, BuildResponse(Msg, "200 OK"));
    }
    if (!transferred)
        return;
    EndCall(call);
    call->SetState(csInactive);
    call->SetReason(Msg.Res);
    ReleaseCall(call);
}

void TSipEngine::SendInfoDtmf(const ISipCallPtr& Call, const std::string& Digit)
{
    TLockGuard lock(*Call);
    RequireConnected(*Call);
    Call->SetLocalSeqNum(NextRegSeqNo());
    SendToServer(Call->GetAccount(), BuildInfoDtmfRequest(*Call, Digit));
}

void TSipEngine::SendRfc2833Dtmf(const ISipCallPtr& Call, const std::string& Digit)
{
    TLockGuard lock(*Call);
    RequireConnected(*Call);
    Call->AddDtmfCode(Digit);
}

void TSipEngine::SendTextMessage(const ISipAccountPtr& Account, const std::string& PhoneNumber, const std::string& Text)
{
    if (!FActive)
        throw Error("not active");
    TLockGuard lock(*Account);
    Account->SetLocalSeqNum(NextRegSeqNo());
    const std::string request = BuildMessageRequest(*Account, PhoneNumber, Text);
    Account->SetIMText(Text);
    KeepMessageAccount(request, Account);
    SendToServer(Account, request);
}

void TSipEngine::SendAuthMessage(const TSipMessage& Msg, const ISipAccountPtr& Account, const std::string& User)
{
    if (!FActive)
        throw Error("not active");
    TLockGuard lock(*Account);
    Account->SetLocalSeqNum(NextRegSeqNo());
    const std::string request = BuildAuthMessageRequest(Msg, *Account, User);
    Account->SetIMText("");
    KeepMessageAccount(request, Account);
    SendToServer(Account, request);
}

void TSipEngine::KeepMessageAccount(const std::string& Request, const ISipAccountPtr& Account)
{
    const std::string callID = TSipMessage(Request).CallID;
    std::lock_guard lock(FTimesLock);
    FMessageAccounts[callID] = Account;
}

ISipAccountPtr TSipEngine::TakeMessageAccount(const std::string& CallID)
{
    ISipAccountPtr account;  // released outside the lock
    std::lock_guard lock(FTimesLock);
    if (const auto found = FMessageAccounts.find(CallID); found != FMessageAccounts.end()) {
        account = std::move(found->second);
        FMessageAccounts.erase(found);
    }
    return account;
}

void TSipEngine::HandleMessageRequest(const TSipMessage& Msg, const std::string& SourceIP, int32_t SourcePort)
{
    if (!Msg.InviteUser.empty()) {
        if (FAccounts.FindAccountByUser(Msg.InviteUser, Msg.FromServerName))
            if (const ISipAccountPtr sender = AccountOfServer(SourceIP, SourcePort))
                SendReply(sender, Msg, SourceIP, SourcePort, BuildOkResponse(Msg));
        return;
    }
    if (!Msg.Res.empty() && Msg.Res[0] != '1')
        TakeMessageAccount(Msg.CallID);  // answered: a retry is kept anew
    const ISipAccountPtr account = FAccounts.FindAccountByUser(Msg.ToUser, Msg.FromServerName);
    if (!account)
        return;
    if (Msg.Res == "401" || Msg.Res == "407") {
        if (!account->GetIMText().empty())
            SendAuthMessage(Msg, account, Msg.ToUser);
        return;
    }
    TLockGuard lock(*account);
    account->SetIMText("");
}

void TSipEngine::HandleOptions(const TSipMessage& Msg, const std::string& SourceIP, int32_t SourcePort)
{
    if (FAccounts.FindAccountByUser(Msg.ToUser, Msg.FromServerName))
        if (const ISipAccountPtr sender = AccountOfServer(SourceIP, SourcePort))
            SendReply(sender, Msg, SourceIP, SourcePort, BuildOptionsResponse(Msg));
}

void TSipEngine::PlayWavFile(const ISipCallPtr& Call, const std::string& FileName)
{
    const IWavFilePtr clip = OpenWavClip(FileName);
    TLockGuard lock(*Call);
    Call->PlayWavFile(clip);
}

void TSipEngine::PlayText(const ISipCallPtr& Call, const std::string& Text, int32_t VoiceIndex)
{
    Call->PlayWavFile(SpokenClip(Text, VoiceIndex));
}

}  // namespace quorel
