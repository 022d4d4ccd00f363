// The call object: creation, locked references, route set, state, media start and stop,
// received DTMF digits.
#include "sip/call.h"

#include <chrono>
#include <random>
#include <utility>

#include "sip/dtmfdigits.h"
#include "sip/guids.h"
#include "sip/sipmessage.h"

namespace quorel {
namespace {

// Uniform in [Low, High].
int32_t RandomBetween(int32_t Low, int32_t High)
{
    // Each thread seeds its own generator once, so concurrent calls need no lock around it.
    thread_local std::mt19937 generator{std::random_device{}()};
    return std::uniform_int_distribution<int32_t>(Low, High)(generator);
}

}  // namespace

uint32_t MilliTicks()
{
    using namespace std::chrono;
    // The count is cut to 32 bits and wraps about every 49.7 days; callers compare ticks by
    // unsigned subtraction, so the wrap does no harm.
    return uint32_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// FTicks is declared before FRtp and so is set first, which lets FRtp's initial value add the
// current tick to a random 0-4999 offset.
TCall::TCall(const ISipAccountPtr& AAccount, const std::string& ACallID, const ISipEventHandlerPtr& AEventHandler,
             const TClock& AClock, TTickSource ATicks)
    : FTicks(ATicks ? std::move(ATicks) : TTickSource(MilliTicks)),
      FAccount(AAccount),
      FCallID(ACallID.empty() ? NewCallID() : ACallID),
      FLocalTag(NewTag()),
      FCallTime(AClock ? AClock() : NowDateTime()),
      FSessionID(RandomBetween(1234, 56233)),
      FBranch(NewBranch()),
      FEventHandler(AEventHandler),
      FRtp(uint32_t(RandomBetween(0, 4999)) + FTicks(), SessionHandlers())
{
}

TCall::~TCall()
{
    // The handler cannot be given a call that is going away, so StopMedia is not called
    // here: the socket closes and the devices are dropped with the other references.
    if (FActive) {
        FActive = false;
        FRtp.Close();
    }
}

namespace {

// Copies of one guarded field in and out. The replaced value is dropped after the lock
// is given up, so a device or clip never closes under it.
template <class TLock, class T>
T ReadLocked(TLock& Lock, const T& Field)
{
    std::lock_guard lock(Lock);
    return Field;
}

template <class TLock, class T>
void WriteLocked(TLock& Lock, T& Field, const T& Value)
{
    // released is declared before the guard, so it is destroyed after the guard unlocks: the old
    // value's last reference drops outside the lock.
    T released;
    std::lock_guard lock(Lock);
    released = std::exchange(Field, Value);
}

}  // namespace

std::string TCall::GetUserInput()
{
    return ReadLocked(FUserInputLock, FUserInput);
}
void TCall::SetUserInput(const std::string& Value)
{
    WriteLocked(FUserInputLock, FUserInput, Value);
}
ISipSpeakerPtr TCall::GetSpeaker()
{
    return ReadLocked(FSpeakerLock, FSpeaker);
}
void TCall::SetSpeaker(const ISipSpeakerPtr& Value)
{
    WriteLocked(FSpeakerLock, FSpeaker, Value);
}
ISipMicrophonePtr TCall::GetMicrophone()
{
    return ReadLocked(FMicrophoneLock, FMicrophone);
}
void TCall::SetMicrophone(const ISipMicrophonePtr& Value)
{
    WriteLocked(FMicrophoneLock, FMicrophone, Value);
}
void TCall::SetConference(const ISipConferencePtr& Value)
{
    WriteLocked(FConfLock, FConference, Value);
}
ISipRecorderPtr TCall::GetRecorder()
{
    return ReadLocked(FRecLock, FRecorder);
}
void TCall::SetRecorder(const ISipRecorderPtr& Value)
{
    WriteLocked(FRecLock, FRecorder, Value);
}
IWavFilePtr TCall::GetWavFile()
{
    return ReadLocked(FWavLock, FWavFile);
}
void TCall::SetWavFile(const IWavFilePtr& Value)
{
    WriteLocked(FWavLock, FWavFile, Value);
}
IAudioCodecPtr TCall::GetAudioCodec()
{
    return ReadLocked(FFieldLock, FAudioCodec);
}
void TCall::SetAudioCodec(const IAudioCodecPtr& Value)
{
    WriteLocked(FFieldLock, FAudioCodec, Value);
}
ISipAccountPtr TCall::GetAccount()
{
    return ReadLocked(FFieldLock, FAccount);
}
void TCall::SetAccount(const ISipAccountPtr& Value)
{
    WriteLocked(FFieldLock, FAccount, Value);
}
ISipEventHandlerPtr TCall::Handler()
{
    return ReadLocked(FFieldLock, FEventHandler);
}
std::string TCall::Read(const std::string& Field)
{
    return ReadLocked(FFieldLock, Field);
}
void TCall::Write(std::string& Field, const std::string& Value)
{
    WriteLocked(FFieldLock, Field, Value);
}

void TCall::PlayWavFile(const IWavFilePtr& Clip)
{
    // The stop event is reset before the clip is set, so a signal left from before does not apply
    // to this clip.
    FStopPlayingEvent.Reset();
    SetWavFile(Clip);
}

void TCall::AddDtmfCode(const std::string& Digits)
{
    FRtp.QueueDigits(Digits);
}

// --- Route set -------------------------------------------------------------------------

void TCall::SetRouteSet(const TSipMessage& Msg)
{
    // The message's route entries are gathered in reverse before the lock is taken, so the lock
    // covers only the move.
    std::vector<std::string> routes;
    for (int32_t i = Msg.RouteSetCount() - 1; i >= 0; --i)
        routes.push_back(Msg.GetRouteSet(i));
    std::lock_guard lock(FFieldLock);
    FRouteSet = std::move(routes);
}

int32_t TCall::RouteSetCount()
{
    std::lock_guard lock(FFieldLock);
    return int32_t(FRouteSet.size());
}

std::string TCall::GetRouteHeader()
{
    std::lock_guard lock(FFieldLock);
    if (FRouteSet.empty())
        return {};
    std::string text = "Route: ";
    // Joins the stored order with commas: stored entries B, A give "Route: B,A" and CRLF; an empty
    // set gives an empty string, not a bare header.
    for (size_t i = 0; i < FRouteSet.size(); ++i) {
        if (i > 0)
            text += ",";
        text += FRouteSet[i];
    }
    return text + "\r\n";
}

std::string TCall::RouteLines(const char* Name)
{
    std::lock_guard lock(FFieldLock);
    std::string text;
    // Walks the stored list backwards, restoring the message's order with one header per entry:
    // message A, B gives "Route: A" then "Route: B".
    for (auto it = FRouteSet.rbegin(); it != FRouteSet.rend(); ++it)
        text += Name + *it + "\r\n";
    return text;
}

std::string TCall::GetRouteHeaders()
{
    return RouteLines("Route: ");
}

std::string TCall::GetRecordRouteHeaders()
{
    return RouteLines("Record-Route: ");
}

// --- State and media -------------------------------------------------------------------

void TCall::SetState(TCallState Value)
{
    // exchange returns the old state, so the handler hears NotifyBye only on the change into
    // csInactive; setting csInactive again still sets the disconnect event, with no second notice.
    if (FState.exchange(Value) != Value && Value == csInactive) {
        if (const auto handler = Handler())
            handler->NotifyBye(Self());
    }
    if (FState == csInactive)
        FDisconnectEvent.Set();
}

void TCall::StartMedia()
{
    if (const auto handler = Handler())
        handler->StartMedia(Self());
}

void TCall::StopMedia()
{
    if (const auto handler = Handler())
        handler->StopMedia(Self());
}

void TCall::SetActive(bool Value)
{
    std::lock_guard lock(FMediaLock);
    FMediaWanted = Value;
    SwitchMedia(Value);
}

void TCall::SwitchMedia(bool Value)
{
    if (!Value) {
        // Cleared before the socket closes and the devices go, so GetActive reads false during the
        // teardown.
        FActive = false;
        FRtp.Close();
        StopMedia();
        return;
    }
    // The devices start before the socket opens; if opening throws, FActive stays false and the
    // handler is told to stop.
    StartMedia();
    try {
        if (!FWithoutSockets)
            FRtp.Open(FLocalRtpPort);
    } catch (...) {
        // Without a socket the call has no media: give the devices back at once.
        FMediaWanted = false;
        StopMedia();
        throw;
    }
    FActive = true;
}

void TCall::RequestMedia(bool On)
{
    FMediaWanted = On;
}

void TCall::RequestMediaRestart()
{
    ++FMediaRestarts;
    FMediaWanted = true;
}

void TCall::ApplyMedia()
{
    std::lock_guard lock(FMediaLock);
    const bool wanted = FMediaWanted;
    const uint32_t restarts = FMediaRestarts;
    // Values are read once so one pass acts on one snapshot. A running call is stopped when no
    // longer wanted or when a restart was asked since the last pass: restarts 2 against done 1
    // stops it, and the lines below start it again.
    if (FActive && (!wanted || restarts != FMediaRestartsDone))
        SwitchMedia(false);
    // Recorded even while stopped, so a restart asked for a call without media does not stop it
    // later.
    FMediaRestartsDone = restarts;
    if (wanted && !FActive)
        SwitchMedia(true);
}

// --- Received digits and silence -------------------------------------------------------

void TCall::DtmfReceived(const std::string& Digit)
{
    const uint32_t now = FTicks();
    // Unsigned subtraction copes with tick wrap. The time is stored even for a dropped digit:
    // digits at 1000, 1080 and 1160 ms report only the first, since each gap is 80 ms.
    if (now - FDTMFMSec.load() >= kDtmfDebounceMs && !Digit.empty())
        HandleDtmf(Digit);
    FDTMFMSec = now;
}

void TCall::HandleDtmf(const std::string& Digit)
{
    if (Digit.empty())
        return;
    const char digit = Digit[0];
    if (const auto handler = Handler())
        handler->NotifyDtmf(Self(), digit);
    if (!IsUserInputDigit(digit))
        return;
    {
        // The digit is appended before the event pulses, so a waiter woken by it finds the digit
        // in the input.
        std::lock_guard lock(FUserInputLock);
        FUserInput += digit;
    }
    FDtmfEvent.Pulse();
}

void TCall::SilenceDetected()
{
    if (const auto handler = Handler())
        handler->NotifySilence(Self());
    FSilenceEvent.Pulse();
}

}  // namespace quorel
