// TSipEngine registration: the STUN exchange, REGISTER and un-REGISTER, the answer to a
// digest challenge, every REGISTER response by account state, and the notifications.
#include <optional>
#include <utility>

#include "base/error.h"
#include "net/iputils.h"
#include "sip/account.h"
#include "sip/digestchallenge.h"
#include "sip/finalresponse.h"
#include "sip/guids.h"
#include "sip/lockguard.h"
#include "sip/regexpiry.h"
#include "sip/sip.h"
#include "sip/sipmessage.h"
#include "sip/siprequests.h"
#include "sip/statuscodes.h"

namespace quorel {
namespace {

constexpr int32_t kStunPort = 3478;
constexpr int32_t kRefreshSeconds = 600;

bool IsChallenge(const std::string& Res)
{
    return Res == "401" || Res == "407";
}

// The status line of a response as the server wrote it, without "SIP/2.0 ": "403 Forbidden".
// Kept short and printable, as it is shown to the user.
std::string StatusLine(const TSipMessage& Msg)
{
    const std::string& text = Msg.Text;
    const size_t start = text.rfind("SIP/2.0 ", 0) == 0 ? 8 : text.size();
    const std::string line = PrintableLine(text, start);
    return line.empty() ? Msg.Res : line;
}

// Classic STUN Binding Request with a CHANGE-REQUEST that changes nothing; the
// transaction ID is taken from the account's Call-ID.
std::string StunBindingRequest(const std::string& TransactionID)
{
    std::string request{"\x00\x01\x00\x08", 4};
    std::string id = TransactionID;
    id.resize(16, '\0');
    request += id;
    request += std::string{"\x00\x03\x00\x04\x00\x00\x00\x00", 8};
    return request;
}

}  // namespace

void TSipEngine::NotifyRegistrationOk(const ISipAccountPtr& Account)
{
    if (const ISipEventHandlerPtr handler = GetEventHandler())
        handler->NotifyRegistrationOk(Account);
}

void TSipEngine::NotifyRegistrationBye(const ISipAccountPtr& Account)
{
    if (const ISipEventHandlerPtr handler = GetEventHandler())
        handler->NotifyRegistrationBye(Account);
}

void TSipEngine::RegistrationRefused(const ISipAccountPtr& Account, const std::string& Reason)
{
    RegistrationOf(Account)->Recovery.Forget();
    Account->SetState(rsDisconnected);
    Account->SetFailure(Reason);
    NotifyRegistrationBye(Account);
}

void TSipEngine::MarkRegistrationStep(const ISipAccountPtr& Account)
{
    Account->SetRegistrationTime(Now());
    const auto now = Elapsed();
    RegistrationOf(Account)->StepStarted = now;
}

void TSipEngine::UnregisterAnswered(const ISipAccountPtr& Account)
{
    if (!std::exchange(RegistrationOf(Account)->AwaitingUnregister, false))
        return;
    // Under the lock deactivation waits with, so that the wake-up cannot fall between its
    // look at the records and its wait.
    std::lock_guard lock(FUnregisterLock);
    FUnregisterAnswered.notify_all();
}

void TSipEngine::RegisterAccount(const ISipAccountPtr& Account)
{
    // Names are looked up before the account's lock is taken: a lookup may take seconds, and
    // the socket thread waits for that lock with every datagram of the account.
    const std::string stunName = Account->GetSTUN();
    std::string stunIP = Account->GetSTUNIP();
    if (stunIP.empty() && !stunName.empty())
        if (const std::vector<std::string> addresses = Resolve(stunName); !addresses.empty())
            stunIP = addresses.front();
    if (FActive)
        LookUpServerAgain(Account);
    TLockGuard lock(*Account);
    RegistrationOf(Account)->Recovery.Forget();  // the user's own attempt starts afresh
    Account->SetSTUNIP(stunIP);
    Account->SetLocalPort(FLocalPort);
    if (stunIP.empty()) {
        if (!FActive)
            throw Error("not active");
        RetryRegister(Account, Elapsed());
        return;
    }
    MarkRegistrationStep(Account);
    Account->SetState(rsStunRequest);
    try {
        SendText(StunBindingRequest(StunTransactionID(Account->GetCallID())), stunIP, kStunPort);
    } catch (const std::exception&) {
        // Without a way to the STUN server the account registers without it, as with a
        // STUN server whose name does not resolve.
        RetryRegister(Account, Elapsed());
    }
}

void TSipEngine::SendRegister(const ISipAccountPtr& Account)
{
    if (!FActive)
        throw Error("not active");
    TLockGuard lock(*Account);
    Account->SetBranch(NewBranch());
    Account->SetLocalSeqNum(NextRegSeqNo());
    const std::string text = BuildRegisterRequest(*Account);
    MarkRegistrationStep(Account);
    Account->SetState(rsConnecting);
    SendToServer(Account, text);
}

void TSipEngine::UnRegisterAccount(const ISipAccountPtr& Account)
{
    SendUnregister(Account, usOwnBinding);
}

void TSipEngine::UnRegisterAllBindings(const ISipAccountPtr& Account)
{
    SendUnregister(Account, usAllBindings);
}

void TSipEngine::SendUnregister(const ISipAccountPtr& Account, TUnregisterScope Scope)
{
    TLockGuard lock(*Account);
    RegistrationOf(Account)->Recovery.Forget();
    Account->SetFailure("");  // going offline is the user's choice, not a failure
    Account->SetUnregisterScope(Scope);
    Account->SetBranch(NewBranch());
    if (!FActive)
        throw Error("not active");
    Account->SetLocalSeqNum(NextRegSeqNo());
    const std::string text = BuildUnregisterRequest(*Account);
    MarkRegistrationStep(Account);
    Account->SetState(rsDisconnecting);
    SendToServer(Account, text);
}

void TSipEngine::AutRegister(const ISipAccountPtr& Account, int32_t Expires)
{
    if (!FActive)
        return;
    TLockGuard lock(*Account);
    Account->SetBranch(NewBranch());
    Account->SetLocalSeqNum(NextRegSeqNo());
    const std::string text = Expires != 0 ? BuildAuthRegisterRequest(*Account) : BuildAuthUnregisterRequest(*Account);
    SendToServer(Account, text);
}

void TSipEngine::StoreChallenge(const ISipAccountPtr& Account, const TSipMessage& Msg)
{
    TDigestChallenge::Of(Msg).StoreIn(*Account);
    Account->SetRPort(Msg.RPort);
    Account->SetTag(NewTag());
}

void TSipEngine::StoreGrantedLifetime(const ISipAccountPtr& Account, const TSipMessage& Msg)
{
    const int32_t granted = GrantedExpires(Msg.Text, Account->GetContact());
    RegistrationOf(Account)->RefreshSeconds =
        granted > 0 ? std::optional(RefreshSecondsFor(granted, kRefreshSeconds)) : std::nullopt;
}

int32_t TSipEngine::RefreshInterval(const ISipAccountPtr& Account)
{
    return RegistrationOf(Account)->RefreshSeconds.value_or(kRefreshSeconds);
}

void TSipEngine::HandleRegisterResponse(const TSipMessage& Msg)
{
    const ISipAccountPtr account = FindAccount(Msg.CallID);
    if (!account)
        return;
    TLockGuard lock(*account);
    // Only the answer to the account's latest REGISTER counts. One to an earlier REGISTER
    // (given up or superseded, its answer late) would take a stale challenge for the
    // current attempt's, or a second challenge for a refusal of our credentials.
    if (TopViaBranch(Msg.Via) != account->GetBranch())
        return;
    const std::string& res = Msg.Res;
    switch (account->GetState()) {
    case rsConnecting:
        if (res == "200") {
            RegistrationOf(account)->Recovery.Forget();
            StoreGrantedLifetime(account, Msg);
            account->SetFailure("");
            NotifyRegistrationOk(account);
            account->SetState(rsConnected);
            account->SetRemoteTag(Msg.ToTag);
        } else if (IsChallenge(res)) {
            account->SetState(rsAutConnecting);
            StoreChallenge(account, Msg);
            AutRegister(account, account->GetExpires());
        } else if (IsPassingRegistrationFailure(res)) {
            RegistrationFailed(account, Elapsed(), StatusLine(Msg));
        } else if (IsNeitherProvisionalNorSuccess(res)) {
            RegistrationRefused(account, StatusLine(Msg));
        }
        break;
    case rsAutConnecting:
        if (res == "200") {
            RegistrationOf(account)->Recovery.Forget();
            StoreGrantedLifetime(account, Msg);
            account->SetFailure("");
            account->SetState(rsConnected);
            NotifyRegistrationOk(account);
            account->SetRemoteTag(Msg.ToTag);
        } else if (IsPassingRegistrationFailure(res)) {
            RegistrationFailed(account, Elapsed(), StatusLine(Msg));
        } else if (IsNeitherProvisionalNorSuccess(res)) {
            // Our credentials were refused (a second challenge refuses them too): trying
            // again would only be refused again. The user is told, as for any refusal.
            RegistrationRefused(account, StatusLine(Msg));
        }
        break;
    case rsDisconnecting:
        if (res == "200") {
            NotifyRegistrationBye(account);
            UnregisterAnswered(account);
        } else if (IsChallenge(res)) {
            StoreChallenge(account, Msg);
            account->SetState(rsAutDisconnecting);
            AutRegister(account, 0);
        } else if (IsNeitherProvisionalNorSuccess(res)) {
            account->SetState(rsDisconnected);
            UnregisterAnswered(account);
        }
        break;
    case rsAutDisconnecting:
        if (res == "200" || IsNeitherProvisionalNorSuccess(res)) {
            account->SetState(rsDisconnected);
            UnregisterAnswered(account);
        }
        NotifyRegistrationBye(account);
        break;
    case rsDisconnected:
    case rsStunRequest:
    case rsConnected: break;
    }
}

void TSipEngine::HandleStunAnswer(const std::string& Bytes)
{
    // Binding Response: type 0x0101, transaction ID at 4..19, and MAPPED-ADDRESS as the
    // first attribute puts the IPv4 address at 28..31. Shorter datagrams are not answers.
    static constexpr size_t kHeaderBytes = 20;
    static constexpr size_t kMappedEnd = 32;
    if (Bytes.size() < kHeaderBytes || Bytes[0] != 1 || Bytes[1] != 1)
        return;
    const ISipAccountPtr account = FindAccount(Bytes.substr(4, 16));
    if (!account || account->GetState() != rsStunRequest)
        return;
    if (Bytes.size() >= kMappedEnd && Bytes[20] == 0 && Bytes[21] == 1) {
        const auto byte = [&](size_t i) { return std::to_string(static_cast<unsigned char>(Bytes[i])); };
        account->SetMappedLocalIP(byte(28) + "." + byte(29) + "." + byte(30) + "." + byte(31));
    }
    RetryRegister(account, Elapsed());
}

}  // namespace quorel
