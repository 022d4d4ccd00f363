// TSipEngine: the messages and operations that belong to calls and to text messages.
// The engine answers OPTIONS for its first account here. The call flows themselves
// (placing, answering, holding, transferring and ending calls, DTMF by INFO, MESSAGE)
// are not part of this engine yet: their operations refuse with an error, and the
// messages routed to them are ignored, as every message that no flow handles.
#include "net/error.h"
#include "sip/sip.h"
#include "sip/sipmessage.h"
#include "sip/sipresponses.h"

namespace quorel {
namespace {

[[noreturn]] void Unsupported()
{
    throw Error("Calls are not supported by this engine");
}

}  // namespace

void TSipEngine::HandleOptions(const TSipMessage& Msg)
{
    if (const ISipAccountPtr account = FAccounts.FindAccountByUser(Msg.ToUser, Msg.FromServerName))
        SendToServer(account, BuildOptionsResponse(Msg));
}

void TSipEngine::HandleCancel(const TSipMessage&) {}
void TSipEngine::HandleRefer(const TSipMessage&) {}
void TSipEngine::HandleInvite(const TSipMessage&) {}
void TSipEngine::HandleBye(const TSipMessage&) {}
void TSipEngine::HandleInfo(const TSipMessage&) {}
void TSipEngine::HandleMessageRequest(const TSipMessage&) {}
void TSipEngine::HandleNotify(const TSipMessage&) {}

void TSipEngine::SendInfoDtmf(const ISipCallPtr&, const std::string&) { Unsupported(); }
void TSipEngine::PlayWavFile(const ISipCallPtr&, const std::string&) { Unsupported(); }
void TSipEngine::PlayText(const ISipCallPtr&, const std::string&, int32_t) { Unsupported(); }
void TSipEngine::SendRfc2833Dtmf(const ISipCallPtr&, const std::string&) { Unsupported(); }
void TSipEngine::AnswerCall(const ISipCallPtr&) { Unsupported(); }
void TSipEngine::SendBusy(const ISipCallPtr&) { Unsupported(); }
void TSipEngine::EndCall(const ISipCallPtr&) { Unsupported(); }
void TSipEngine::HoldCall(const ISipCallPtr&) { Unsupported(); }
void TSipEngine::UnHoldCall(const ISipCallPtr&) { Unsupported(); }
void TSipEngine::TransferCall(const ISipCallPtr&, const std::string&) { Unsupported(); }
ISipCallPtr TSipEngine::AddCall(const ISipAccountPtr&, const std::string&, uint32_t, uint32_t) { Unsupported(); }
void TSipEngine::SendTextMessage(const ISipAccountPtr&, const std::string&, const std::string&) { Unsupported(); }

}  // namespace quorel
