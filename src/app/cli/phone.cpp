/*
 * Runs the command-line phone: one SIP account on a SIP client, calls spread over numbered lines,
 * commands from a script or from standard input, and one printed event for each thing that
 * happens. Commands wait in a queue that RunNext drains. A wait command stops the queue until
 * Signal sees the named event or the wait timer runs out. The client's callbacks, wired in
 * ConnectEvents, update per-line state, print events and call Signal. Finish ends the calls and
 * waits up to eight seconds for them to end, and then Leave stops the client and the event loop
 * with the exit code.
 */
#include "app/cli/phone.h"

#include <QCoreApplication>
#include <QDateTime>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <utility>

#include "app/cli/callend.h"
#include "media/wavedevice.h"

namespace quorel::cli {

namespace {

// A pause between in-band keys, so that a key pressed twice is heard twice.
constexpr int kInBandGapMs = 100;
// How long leaving waits for the calls to end: time for a CANCEL or BYE and four copies
// of it (RFC 3261 section 17.1.2.2: 500 ms, doubling), and for its answer.
constexpr int kEndCallsWaitMs = 8000;
// The final answer to a call that still rings when the phone leaves (RFC 3261 21.4.18).
constexpr const char* kLeavingStatus = "480 Temporarily Unavailable";

// Any name other than "inband" or "info" maps to RFC 2833, which is also the default that option
// parsing allows.
TDtmfMethod DtmfMethodOf(const std::string& Name)
{
    if (Name == "inband")
        return dtmfInBand;
    if (Name == "info")
        return dtmfSipInfo;
    return dtmfRFC2833;
}

// Several engine states collapse into one word; for example, csConnecting and csAutConnecting both
// show as "calling". "unknown" is returned only for a value outside the listed states.
std::string StateName(TCallState State)
{
    switch (State) {
    case csInactive: return "ended";
    case csConnecting:
    case csAutConnecting: return "calling";
    case csRinging: return "ringing";
    case csActive: return "active";
    case csDisconnecting:
    case csAutDisconnecting: return "hanging-up";
    case csHold: return "held";
    case csTransferring:
    case csAutTransferring: return "transferring";
    }
    return "unknown";
}

}  // namespace

// Ports, DTMF method and call limit are set on the client here, before Start activates it. The
// three single-shot timers cover registration in script mode, the wait command, and the grace
// period for ending calls.
TCliPhone::TCliPhone(const TOptions& AOptions, const TAccountSettings& AAccount, TEventPrinter& APrinter)
    : FOptions(AOptions), FSettings(AAccount), FPrinter(APrinter)
{
    FClient.SetLocalPort(FSettings.LocalPort);
    FClient.SetRtpPortMin(FOptions.RtpPortMin);
    FClient.SetRtpPortMax(FOptions.RtpPortMax);
    FClient.SetDtmfMethod(DtmfMethodOf(FOptions.Dtmf));
    // A call beyond the six lines is refused busy without ringing.
    FClient.SetMaxCalls(kLineCount);
    FRegisterTimer.setSingleShot(true);
    // The registration timer is only started in script mode. If registration succeeded in the
    // meantime, the timeout does nothing; otherwise the account's own failure text is used, or "no
    // answer from SERVER" when it has none.
    connect(&FRegisterTimer, &QTimer::timeout, this, [this] {
        if (FRegistered)
            return;
        const std::string failure = FAccount->GetFailure();
        RegistrationFailed(failure.empty() ? "no answer from " + FSettings.Server : failure);
    });
    FWaitTimer.setSingleShot(true);
    // The wait is cleared before RunNext so that the queue can move on. A wait with an empty event
    // name is a plain pause that ends without an error.
    connect(&FWaitTimer, &QTimer::timeout, this, [this] {
        const std::string event = FWaitEvent;
        FWaiting = false;
        FWaitEvent.clear();
        if (!event.empty())
            CommandFailed(WaitTimeoutText(event, FWaitSeconds));
        RunNext();
    });
    FEndCallsTimer.setSingleShot(true);
    // Leaves after the grace period even if some calls never reported their end.
    connect(&FEndCallsTimer, &QTimer::timeout, this, [this] { Leave(); });
    ConnectEvents();
}

TCliPhone::~TCliPhone() = default;

// Routes each client callback to a member handler. The sender argument is ignored in every
// handler.
void TCliPhone::ConnectEvents()
{
    FClient.OnRegistrationOk = [this](QObject*, const ISipAccountPtr& Account) { OnRegistered(Account); };
    FClient.OnRegistrationBye = [this](QObject*, const ISipAccountPtr& Account) { OnRegistrationEnded(Account); };
    FClient.OnLog = [this](QObject*, const std::string& Text) { OnLog(Text); };
    FClient.OnInvite = [this](QObject*, const ISipCallPtr& Call) { OnInvite(Call); };
    FClient.OnInviteOk = [this](QObject*, const ISipCallPtr& Call) { OnInviteOk(Call); };
    FClient.OnCallEnded = [this](QObject*, const ISipCallPtr& Call, const TFinalResponse& Response) {
        OnCallEnded(Call, Response);
    };
    FClient.OnWavStopped = [this](QObject*, const ISipCallPtr& Call) { OnWavStopped(Call); };
    FClient.OnRingback = [this](QObject*, const ISipCallPtr& Call) {
        // LineOf gives 0 for a call that holds no line, so events for calls already freed or
        // refused are dropped.
        if (const int32_t line = FLines.LineOf(Call)) {
            FPrinter.Event("ringing", LineFields(line));
            Signal("ringing");
        }
    };
    FClient.OnDtmf = [this](QObject*, const ISipCallPtr& Call, const std::string& Digit) {
        if (const int32_t line = FLines.LineOf(Call)) {
            TFields fields = LineFields(line);
            fields.emplace_back("digit", Digit);
            FPrinter.Event("dtmf", fields);
            Signal("dtmf");
        }
    };
    // Silence is printed once per stretch, not once per report. A worked case: with a silence
    // timeout of 2000, repeat is 3000 ms. Reports at 0, 2000 and 4000 ms are 2000 ms apart, which
    // is within 3000, so only the first prints. A report 5000 ms after the last one starts a new
    // stretch and prints again.
    FClient.OnSilence = [this](QObject*, const ISipCallPtr& Call) {
        const int32_t line = FLines.LineOf(Call);
        if (line == 0)
            return;
        // Silence is reported again every timeout while it lasts; a longer gap means sound
        // came in between and this is a new stretch.
        const auto now = std::chrono::steady_clock::now();
        auto& since = State(line).SilenceSince;
        const auto repeat = std::chrono::milliseconds(FClient.GetSilenceTimeout() * 3 / 2);
        // A default time_point means this line has not reported silence yet. State(line) = {} on a
        // new call resets it, because a new call replaces the whole line state.
        const bool told = since != std::chrono::steady_clock::time_point{} && now - since <= repeat;
        since = now;
        if (!told)
            FPrinter.Event("silence", LineFields(line));
    };
    FClient.OnException = [this](QObject*, const std::string& Message) { FPrinter.Error(Message); };
}

void TCliPhone::Start(std::vector<TCommand> Script, bool HasScript)
{
    FScriptMode = HasScript;
    // The whole script is queued now, but RunNext runs nothing until BeginCommands sets FStarted.
    FQueue.assign(Script.begin(), Script.end());
    try {
        // Starting the client is where a local port already in use shows up, so it becomes a start
        // error with the usage exit code.
        FClient.SetActive(true);
    } catch (const std::exception& e) {
        // The error names the port: "bind failed: SIP port 5075 is in use by another program".
        throw TStartError(std::string("cannot start: ") + e.what() + " (choose another SIP port with --port)",
                          kExitUsage);
    }
    FPrinter.Event("started", {{"port", FSettings.LocalPort}, {"audio", FOptions.Audio}});
    FAccount =
        FClient.AddAccount(FSettings.Server, FSettings.User, FSettings.Password, FSettings.Proxy, FSettings.Stun);
    // The account is created after the client is active and before it registers, so that the
    // expiry applies to the first REGISTER.
    FAccount->SetExpires(kRegistrationExpires);
    // A script starts once registered; a person at the prompt need not wait for it.
    if (FScriptMode)
        FRegisterTimer.start(int(FOptions.RegisterTimeout * 1000));
    else
        Later([this] { BeginCommands(); });
    try {
        // Errors here are deferred with Later so that RegistrationFailed, which may finish the
        // program, runs from the event loop after Start has returned.
        FClient.RegisterAccount(FAccount);
    } catch (const std::exception& e) {
        // An engine that cannot send at all; a name that does not resolve or a network that
        // is down is a failure the account reports, and the registration is tried again.
        const std::string why = e.what();
        Later([this, why] { RegistrationFailed(why); });
    }
}

// Called both from Start (at the prompt) and after registration (for a script). FStarted makes the
// second call do nothing, so commands begin exactly once.
void TCliPhone::BeginCommands()
{
    if (FStarted)
        return;
    FStarted = true;
    if (!FScriptMode) {
        FInput = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
        connect(FInput.get(), &QSocketNotifier::activated, this, [this] { ReadInput(); });
        Prompt();
    }
    RunNext();
}

void TCliPhone::Finish(int Code)
{
    if (FFinishing)
        return;
    FFinishing = true;
    FExitCode = Code;
    FWaitTimer.stop();
    FRegisterTimer.stop();
    if (FInput)
        FInput->setEnabled(false);
    // Recordings are saved before the calls are ended, because StopRecording still needs the call
    // on its line to detach the recorder.
    for (int32_t line = 1; line <= kLineCount; ++line)
        if (State(line).Recorder)
            StopRecording(line);
    // If no call remains, the phone leaves at once. Otherwise OnCallEnded leaves when the last
    // call ends, or the end-calls timer leaves after kEndCallsWaitMs.
    if (EndCalls()) {
        Leave();
        return;
    }
    FEndCallsTimer.start(kEndCallsWaitMs);
}

// A first interrupt ends the calls politely. A second one, while the phone is still waiting for
// the calls to end, leaves at once.
void TCliPhone::Interrupt()
{
    if (FEndCallsTimer.isActive())
        Leave();
    else
        Finish(kExitDone);
}

bool TCliPhone::EndCalls()
{
    // Refusing a ringing call ends it at once, and its line with it.
    std::vector<ISipCallPtr> calls;
    // Calls are collected first and acted on afterwards, because declining a ringing call can free
    // its line during the loop. HungUp marks each call as ended by this phone and keeps a second
    // pass from ending it again.
    for (int32_t line = 1; line <= kLineCount; ++line)
        if (const ISipCallPtr call = FLines.GetCall(line); call && !State(line).HungUp) {
            State(line).HungUp = true;
            calls.push_back(call);
        }
    for (const ISipCallPtr& call : calls) {
        try {
            if (call->GetCallType() == ctIncoming && call->GetState() == csRinging)
                FClient.DeclineCall(call, kLeavingStatus);
            else
                FClient.EndCall(call);
        } catch (const std::exception& e) {
            FPrinter.Error("cannot end the call on line " + std::to_string(FLines.LineOf(call)) + ": " + e.what());
        }
    }
    // Counted after the requests, so calls that ended at once, such as declined ringing ones, are
    // no longer included.
    const int32_t left = FLines.CallCount();
    if (left > 0)
        FPrinter.Event("ending", {{"calls", left}});
    return left == 0;
}

void TCliPhone::Leave()
{
    // Both the end-calls timer and the last OnCallEnded can reach here. After the client is made
    // inactive, any later call returns at this check.
    if (!FClient.GetActive())
        return;
    FEndCallsTimer.stop();
    FPrinter.ShowPrompt("");
    // Un-registers the account (and sends BYE to what still is connected) before the loop
    // ends; what cannot be sent is reported through OnException.
    FClient.SetActive(false);
    FPrinter.Event("stopped", {{"exit", FExitCode}});
    // Later, so that the loop ends also when this runs before it started.
    const int code = FExitCode;
    // The code is copied out so that the queued exit does not depend on this object.
    QTimer::singleShot(0, qApp, [code] { QCoreApplication::exit(code); });
}

void TCliPhone::Later(std::function<void()> Work)
{
    // A zero-delay timer with this object as context: Work runs on a later turn of the event loop,
    // after the current handler returns, and Qt drops it if this object is destroyed first.
    QTimer::singleShot(0, this, std::move(Work));
}

// At the prompt an error is only printed. In a script it ends the run with kExitCall.
void TCliPhone::CommandFailed(const std::string& Message)
{
    FPrinter.Error(Message);
    if (FScriptMode)
        Finish(kExitCall);
}

// --- Commands -------------------------------------------------------------------------

void TCliPhone::RunNext()
{
    // Runs queued commands until one starts a wait or finishes the phone. A command that throws is
    // reported, and the loop goes on with the next. In script mode the report calls Finish, which
    // stops the loop.
    while (FStarted && !FFinishing && !FWaiting && !FQueue.empty()) {
        const TCommand command = FQueue.front();
        FQueue.pop_front();
        try {
            Execute(command);
        } catch (const std::exception& e) {
            CommandFailed(e.what());
        }
    }
    // A wait or a pending finish keeps the phone running; Signal or the wait timer calls RunNext
    // again later.
    if (FFinishing || FWaiting || !FQueue.empty())
        return;
    // A drained script ends the run. At the prompt, closed input ends it too, unless auto-answer
    // keeps the phone serving calls.
    if (FScriptMode || (FInputEnded && !FOptions.AutoAnswer)) {
        Finish(kExitDone);
        return;
    }
    // The prompt is shown again only after a line of input has been taken, not after every event.
    if (FPromptDue) {
        FPromptDue = false;
        Prompt();
    }
}

void TCliPhone::Execute(const TCommand& Command)
{
    using TRun = void (*)(TCliPhone&, const TCommand&);
    // The lambdas capture nothing, so they convert to plain function pointers. Answer and Reject
    // share TakeRinging, which tells them apart by Kind. Resume holds the other calls first so
    // that only one call has the microphone. For Conference, a set Flag means off.
    static const std::map<TCommandKind, TRun> commands = {
        {TCommandKind::Call, [](TCliPhone& P, const TCommand& C) { P.PlaceCall(C); }},
        {TCommandKind::Answer, [](TCliPhone& P, const TCommand& C) { P.TakeRinging(C); }},
        {TCommandKind::Reject, [](TCliPhone& P, const TCommand& C) { P.TakeRinging(C); }},
        {TCommandKind::Hangup, [](TCliPhone& P, const TCommand& C) { P.HangUp(C); }},
        {TCommandKind::Hold, [](TCliPhone& P, const TCommand&) { P.Hold(P.CallLine()); }},
        {TCommandKind::Resume,
         [](TCliPhone& P, const TCommand&) {
             const int32_t line = P.CallLine();
             P.HoldOthers(line);
             P.Resume(line);
         }},
        {TCommandKind::Transfer, [](TCliPhone& P, const TCommand& C) { P.Transfer(C); }},
        {TCommandKind::Dtmf, [](TCliPhone& P, const TCommand& C) { P.SendDigits(C); }},
        {TCommandKind::Play, [](TCliPhone& P, const TCommand& C) { P.Play(C); }},
        {TCommandKind::Stop, [](TCliPhone& P, const TCommand& C) { P.StopPlaying(C); }},
        {TCommandKind::Say, [](TCliPhone& P, const TCommand& C) { P.Say(C); }},
        {TCommandKind::Message, [](TCliPhone& P, const TCommand& C) { P.SendMessage(C); }},
        {TCommandKind::Record, [](TCliPhone& P, const TCommand& C) { P.Record(C); }},
        {TCommandKind::Conference,
         [](TCliPhone& P, const TCommand& C) {
             if (C.Flag)
                 P.ConferenceOff();
             else
                 P.ConferenceOn();
         }},
        {TCommandKind::Line, [](TCliPhone& P, const TCommand& C) { P.SelectLine(C); }},
        {TCommandKind::Lines, [](TCliPhone& P, const TCommand&) { P.FPrinter.Info(P.LinesText()); }},
        {TCommandKind::Status, [](TCliPhone& P, const TCommand&) { P.FPrinter.Info(P.StatusText()); }},
        {TCommandKind::Devices, [](TCliPhone& P, const TCommand&) { P.FPrinter.Info(P.DevicesText()); }},
        {TCommandKind::Wait, [](TCliPhone& P, const TCommand& C) { P.StartWait(C); }},
        {TCommandKind::Help, [](TCliPhone& P, const TCommand&) { P.FPrinter.Info(CommandHelp()); }},
        {TCommandKind::Quit, [](TCliPhone& P, const TCommand&) { P.Finish(kExitDone); }},
    };
    // at() throws std::out_of_range for a kind missing from the table; RunNext reports that as a
    // failed command.
    commands.at(Command.Kind)(*this, Command);
}

void TCliPhone::SelectLine(const TCommand& Command)
{
    FLines.Select(Command.Number);
    FPrinter.Event("line", LineFields(Command.Number));
}

void TCliPhone::SendMessage(const TCommand& Command)
{
    FClient.SendTextMessage(FAccount, Command.Text, Command.Text2);
    FPrinter.Event("message-sent", {{"to", Command.Text}});
}

void TCliPhone::PlaceCall(const TCommand& Command)
{
    // If the selected line is busy, the call moves to the first free line; otherwise the selected
    // line is used.
    if (FLines.SelectedCall()) {
        const int32_t free = FLines.FreeLine();
        if (free == 0)
            throw TCommandError("all six lines are busy");
        FLines.Select(free);
    }
    const int32_t line = FLines.GetSelected();
    // Line state is reset before the call is put on the line, so flags from the line's last call
    // do not carry over.
    State(line) = {};
    FLines.Put(line,
               FClient.AddCall(FAccount, Command.Text, uint32_t(FSettings.InDevice), uint32_t(FSettings.OutDevice)));
    HoldOthers(line);
    TFields fields = LineFields(line);
    fields.emplace_back("number", Command.Text);
    FPrinter.Event("calling", fields);
}

void TCliPhone::TakeRinging(const TCommand& Command)
{
    // The selected line is tried first, so with two calls ringing, answering takes the one the
    // user picked.
    const int32_t line = RingingLine();
    if (line == 0)
        throw TCommandError("no call is ringing");
    FLines.Select(line);
    // The line's own pointer goes when the call ends, inside SendBusy.
    const ISipCallPtr call = FLines.GetCall(line);
    if (Command.Kind == TCommandKind::Answer) {
        HoldOthers(line);
        FClient.AnswerCall(call);
    } else {
        // HungUp and Rejected let DescribeCallEnd report the end as this phone's refusal rather
        // than as the far end's doing.
        State(line).HungUp = State(line).Rejected = true;
        FClient.SendBusy(call);
    }
}

void TCliPhone::HangUp(const TCommand&)
{
    const ISipCallPtr call = CurrentCall();
    CurrentLine().HungUp = true;
    // An incoming call not yet answered is refused busy; any other call is ended. CurrentCall
    // throws for a free line before any flag is set.
    if (call->GetCallType() == ctIncoming && !CurrentLine().Answered) {
        CurrentLine().Rejected = true;
        FClient.SendBusy(call);
    } else {
        FClient.EndCall(call);
    }
}

void TCliPhone::Transfer(const TCommand& Command)
{
    const int32_t line = FLines.GetSelected();
    // The event is printed only if TransferCall does not throw.
    FClient.TransferCall(CurrentCall(), Command.Text);
    FPrinter.Event("transferring", LineFields(line));
}

void TCliPhone::SendDigits(const TCommand& Command)
{
    const ISipCallPtr call = CurrentCall();
    // A method named in the command overrides the configured one for this command only.
    const TDtmfMethod method = Command.Text2.empty() ? FClient.GetDtmfMethod() : DtmfMethodOf(Command.Text2);
    TFields fields = LineFields(FLines.GetSelected());
    fields.emplace_back("digits", Command.Text);
    fields.emplace_back("method", method == dtmfInBand ? "inband" : method == dtmfSipInfo ? "info" : "rfc2833");
    // For in-band, "dtmf 12" queues "12" and sends '1' at once. When its tone stops, OnWavStopped
    // waits kInBandGapMs and sends '2'. If a tone is already playing, the digits only join the
    // queue.
    if (method == dtmfInBand) {
        // One key's tone at a time: the next starts once the last has been played.
        CurrentLine().Digits += Command.Text;
        if (!CurrentLine().Playing)
            SendNextInBandDigit(call);
    } else if (method == dtmfRFC2833) {
        FClient.SendDtmf(call, Command.Text, method);
    } else {
        for (const char digit : Command.Text)
            FClient.SendDtmf(call, std::string(1, digit), method);
    }
    FPrinter.Event("dtmf-sent", fields);
}

void TCliPhone::Play(const TCommand& Command)
{
    const ISipCallPtr call = CurrentCall();
    std::error_code error;
    // The check runs before Playing is set, so a missing file leaves the line's flag unchanged.
    if (!std::filesystem::is_regular_file(Command.Text, error))
        throw TCommandError("file not found: " + Command.Text);
    // Playing is what makes OnWavStopped report "played" and Signal it.
    CurrentLine().Playing = true;
    FClient.PlayWavFile(call, Command.Text);
}

void TCliPhone::Say(const TCommand& Command)
{
    const ISipCallPtr call = CurrentCall();
    CurrentLine().Playing = true;
    FClient.PlayText(call, Command.Text, 0);
}

void TCliPhone::StopPlaying(const TCommand&)
{
    const ISipCallPtr call = CurrentCall();
    CurrentLine().Digits.clear();
    CurrentLine().Playing = false;
    FClient.StopWavFile(call);
}

void TCliPhone::Record(const TCommand& Command)
{
    const int32_t current = CallLine();
    const std::string line = std::to_string(current);
    // A set Flag means "record stop". A failed save is printed by SaveRecording and, in a script,
    // also ends the run with kExitCall.
    if (Command.Flag) {
        if (!CurrentLine().Recorder)
            throw TCommandError("line " + line + " is not recording");
        if (!StopRecording(current) && FScriptMode)
            Finish(kExitCall);
        return;
    }
    if (CurrentLine().Recorder)
        throw TCommandError("line " + line + " is already recording to " + CurrentLine().RecordFile +
                            " (record stop first)");
    std::error_code error;
    const std::filesystem::path file(Command.Text);
    // A bare name such as "rec.wav" has no parent path and is checked against the working folder.
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
    if (!std::filesystem::is_directory(folder, error))
        throw TCommandError("cannot record to " + Command.Text + ": folder not found");
    if (std::filesystem::is_directory(file, error))
        throw TCommandError("cannot record to " + Command.Text + ": it is a folder");
    StartRecording(current, Command.Text);
}

void TCliPhone::SendNextInBandDigit(const ISipCallPtr& Call)
{
    const int32_t line = FLines.LineOf(Call);
    if (line == 0 || State(line).Digits.empty())
        return;
    std::string& digits = State(line).Digits;
    const std::string digit(1, digits.front());
    digits.erase(0, 1);
    State(line).Playing = true;
    FClient.SendDtmf(Call, digit, dtmfInBand);
}

// --- Recording and conference -----------------------------------------------------------

void TCliPhone::StartRecording(int32_t Line, const std::string& FileName)
{
    // The recorder is attached to the call on this line; StopRecording detaches it again.
    TLineState& line = State(Line);
    line.Recorder = FClient.CreateRecorder();
    line.RecordFile = FileName;
    FLines.GetCall(Line)->SetRecorder(line.Recorder);
    TFields fields = LineFields(Line);
    fields.emplace_back("file", FileName);
    FPrinter.Event("recording", fields);
}

bool TCliPhone::StopRecording(int32_t Line)
{
    TLineState& line = State(Line);
    // The state is cleared before saving, so the line counts as not recording even if the save
    // fails.
    const ISipRecorderPtr recorder = std::move(line.Recorder);
    const std::string file = std::move(line.RecordFile);
    line.Recorder.reset();
    line.RecordFile.clear();
    // The recorder is detached from the call before it is saved.
    FLines.GetCall(Line)->SetRecorder(nullptr);
    return SaveRecording(Line, recorder, file);
}

bool TCliPhone::SaveRecording(int32_t Line, const ISipRecorderPtr& Recorder, const std::string& FileName)
{
    try {
        // Only a successful save prints "recorded" and can end a "wait recorded".
        Recorder->SaveToFile(FileName);
    } catch (const std::exception& e) {
        FPrinter.Error("cannot save the recording of line " + std::to_string(Line) + " to " + FileName + ": " +
                       e.what());
        return false;
    }
    TFields fields = LineFields(Line);
    fields.emplace_back("file", FileName);
    FPrinter.Event("recorded", fields);
    Signal("recorded");
    return true;
}

std::string TCliPhone::NewRecordingName()
{
    const std::string stamp = QDateTime::currentDateTime().toString("yyyyMMdd-HHmmss").toStdString();
    std::error_code error;
    std::filesystem::path path;
    // The stamp changes once a second, so the counter, which only grows over the run, keeps names
    // apart within a second. The existence check skips names already taken, for example by an
    // earlier run: call-STAMP-1.wav, then call-STAMP-2.wav.
    do {
        path = std::filesystem::path(FOptions.RecordDir) /
               ("call-" + stamp + "-" + std::to_string(++FRecordings) + ".wav");
    } while (std::filesystem::exists(path, error));
    return path.string();
}

void TCliPhone::ConferenceOn()
{
    // A conference is created once and reused. Each answered call is joined, and held calls are
    // resumed first so that everyone hears everyone.
    if (!FLines.GetConference())
        FLines.StartConference(FClient.CreateConference());
    int joined = 0;
    for (int32_t line = 1; line <= kLineCount; ++line) {
        const ISipCallPtr call = FLines.GetCall(line);
        // Ringing and outgoing calls not yet answered stay out; OnInviteOk joins them when they
        // are answered.
        if (!call || !State(line).Answered)
            continue;
        // Calls put on hold for one another come back to hear everyone.
        if (call->GetState() == csHold)
            Resume(line);
        FLines.Join(line);
        ++joined;
    }
    // calls counts the answered calls joined by this command, whether or not they were in the
    // conference already.
    FPrinter.Event("conference", {{"state", "on"}, {"calls", joined}});
}

void TCliPhone::ConferenceOff()
{
    if (!FLines.GetConference())
        throw TCommandError("no conference is on");
    // After parting, the calls would all hear the microphone, so all but the selected line are put
    // on hold.
    FLines.StopConference();
    FPrinter.Event("conference", {{"state", "off"}});
    // Parted, the calls would all hear the microphone: the current line keeps it.
    HoldOthers(FLines.GetSelected());
}

void TCliPhone::HoldOthers(int32_t Keep)
{
    // Nothing is held while a conference is on, since joined calls are meant to hear each other.
    if (FLines.GetConference())
        return;
    for (int32_t line = 1; line <= kLineCount; ++line)
        if (line != Keep && State(line).Answered && FLines.IsActive(line))
            Hold(line);
}

void TCliPhone::Hold(int32_t Line)
{
    // Pending lets OnInviteOk report the answer to this re-INVITE as "held" rather than "updated".
    State(Line).Pending = TPending::Hold;
    FClient.HoldCall(FLines.GetCall(Line));
}

void TCliPhone::Resume(int32_t Line)
{
    // Pending lets OnInviteOk report the answer as "resumed".
    State(Line).Pending = TPending::Resume;
    FClient.UnHoldCall(FLines.GetCall(Line));
}

void TCliPhone::StartWait(const TCommand& Command)
{
    // "wait registered" returns at once when already registered, because the event it waits for
    // has already happened.
    if (Command.Text == "registered" && FRegistered)
        return;
    FWaiting = true;
    FWaitEvent = Command.Text;
    FWaitSeconds = Command.Seconds;
    // A negative time starts no timer, so the wait lasts until the event comes. For example, "10"
    // seconds starts a 10000 ms timer.
    if (Command.Seconds >= 0)
        FWaitTimer.start(int(Command.Seconds * 1000));
}

void TCliPhone::Signal(const std::string& Event)
{
    // Only the event being waited for ends the wait; any other event passes without effect.
    if (!FWaiting || FWaitEvent != Event)
        return;
    FWaiting = false;
    FWaitEvent.clear();
    FWaitTimer.stop();
    // RunNext is deferred so that the handler that raised the event finishes before the next
    // command runs.
    Later([this] { RunNext(); });
}

// --- Standard input ---------------------------------------------------------------------

void TCliPhone::ReadInput()
{
    // Reads whatever is available, which can be part of a line or several lines; an unfinished
    // line stays in FInputBuffer until its newline comes.
    char buffer[4096];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    // End of input or a read error closes input for good. A last line with no newline gets one so
    // that it still runs.
    if (n <= 0) {
        FInput->setEnabled(false);
        FInputEnded = true;
        if (!FInputBuffer.empty())
            FInputBuffer += '\n';
    } else {
        FInputBuffer.append(buffer, size_t(n));
    }
    size_t end;
    while ((end = FInputBuffer.find('\n')) != std::string::npos) {
        FPrinter.ShowPrompt("");  // the input's line end took the prompt's place
        const std::string line = FInputBuffer.substr(0, end);
        FInputBuffer.erase(0, end + 1);
        // A line that does not parse is reported and none of its commands are queued; earlier
        // lines already queued are kept.
        try {
            for (TCommand& command : ParseScript(line))
                FQueue.push_back(std::move(command));
        } catch (const TCommandError& e) {
            FPrinter.Error(e.what());
        }
        FPromptDue = true;
    }
    RunNext();
}

void TCliPhone::Prompt()
{
    // No prompt when input is closed, when output is JSON, or when either end is not a terminal,
    // so piped output holds events only.
    if (!FInputEnded && !FOptions.Json && isatty(STDIN_FILENO) && isatty(STDOUT_FILENO))
        FPrinter.ShowPrompt("> ");
}

// --- Events -----------------------------------------------------------------------------

std::string TCliPhone::AccountName() const
{
    return FSettings.User + "@" + FSettings.Server;
}

void TCliPhone::OnRegistered(const ISipAccountPtr& Account)
{
    // Reports for any other account object are ignored.
    if (Account != FAccount)
        return;
    // FEverRegistered stays set, which lets RegistrationFailed tell a first failure from a later
    // loss.
    FRegistered = FEverRegistered = true;
    FFailure.clear();
    FRegisterTimer.stop();
    FPrinter.Event("registered", {{"account", AccountName()}, {"expires", Account->GetExpires()}});
    Signal("registered");
    // In script mode, this is where the commands begin; at the prompt, they have already begun and
    // BeginCommands does nothing.
    Later([this] { BeginCommands(); });
}

void TCliPhone::OnRegistrationEnded(const ISipAccountPtr& Account)
{
    // While finishing, the phone un-registers itself, so that end is not reported as a failure.
    if (Account != FAccount || FFinishing)
        return;
    // Every failure has its reason; only an un-registration, which this phone asks for when
    // it leaves, comes without one.
    const std::string failure = Account->GetFailure();
    RegistrationFailed(failure.empty() ? "un-registered" : failure);
}

void TCliPhone::OnLog(const std::string& Text)
{
    if (FOptions.SipLog)
        FPrinter.Event("sip", {{"text", Text}});
}

void TCliPhone::RegistrationFailed(const std::string& Why)
{
    if (FFinishing)
        return;
    // Losing a registration that was working prints an "unregistered" event, not an error, and
    // does not end a script.
    const bool lost = FRegistered;
    FRegistered = false;
    std::string text = Why;
    // The first three characters are taken as a SIP status. For example, "401 Unauthorized" with
    // no password adds the password hint, while "401" with a password suggests a wrong name or
    // password.
    const std::string status = Why.substr(0, 3);
    if (FSettings.Password.empty() && (status == "401" || status == "407" || status == "403"))
        text += " (no password was given: use --password-file FILE or QUOREL_PASSWORD)";
    else if (status == "401" || status == "407")
        text += " (wrong user name or password?)";
    if (lost) {
        FFailure = Why;
        FPrinter.Event("unregistered", {{"account", AccountName()}, {"reason", text}});
        return;
    }
    // A script that never registered ends with kExitRegistration. A script that registered once
    // and lost it goes on.
    if (FScriptMode && !FEverRegistered) {
        FPrinter.Error("registration failed: " + AccountName() + ": " + text);
        Finish(kExitRegistration);
        return;
    }
    // At the prompt the phone goes on; each new reason is told once while it lasts.
    if (Why == FFailure)
        return;
    // Remembered so that retries failing for the same reason print nothing more.
    FFailure = Why;
    FPrinter.Error("registration failed: " + AccountName() + ": " + text);
}

void TCliPhone::OnInvite(const ISipCallPtr& Call)
{
    const int32_t line = FLines.FreeLine();
    // The remote user is shown when known, else the full remote URI.
    const std::string from = Call->GetRemoteUser().empty() ? Call->GetRemoteURI() : Call->GetRemoteUser();
    // With every line taken, the call is refused busy from the event loop, not inside the client's
    // callback.
    if (line == 0) {
        FPrinter.Event("incoming-refused", {{"from", from}, {"reason", "all six lines are busy"}});
        Later([this, Call] { FClient.SendBusy(Call); });
        return;
    }
    // Line state is reset before the new call takes the line.
    State(line) = {};
    FLines.Put(line, Call);
    TFields fields = LineFields(line);
    fields.emplace_back("from", from);
    FPrinter.Event("incoming", fields);
    Signal("incoming");
    // The timer keeps its own pointer to the call; AutoAnswer checks again that the call still
    // rings on a line.
    if (FOptions.AutoAnswer)
        QTimer::singleShot(int(*FOptions.AutoAnswer * 1000), this, [this, Call] { AutoAnswer(Call); });
}

void TCliPhone::AutoAnswer(const ISipCallPtr& Call)
{
    const int32_t line = FLines.LineOf(Call);
    // Skips a call that has ended or left its line, that was answered by hand, or that stopped
    // ringing before the delay ran out.
    if (FFinishing || line == 0 || State(line).Answered || Call->GetState() != csRinging)
        return;
    try {
        FClient.AnswerCall(Call);
        // Recording and playing start right after AnswerCall. If any step throws, only "cannot
        // answer" is printed and the call stays as it is.
        if (!FOptions.RecordDir.empty())
            StartRecording(line, NewRecordingName());
        if (!FOptions.PlayFile.empty()) {
            State(line).Playing = true;
            FClient.PlayWavFile(Call, FOptions.PlayFile);
        }
    } catch (const std::exception& e) {
        FPrinter.Error(std::string("cannot answer: ") + e.what());
    }
}

void TCliPhone::OnInviteOk(const ISipCallPtr& Call)
{
    const int32_t line = FLines.LineOf(Call);
    if (line == 0)
        return;
    TLineState& entry = State(line);
    const TFields fields = LineFields(line);
    // Only the first OK answers the call; later ones answer this phone's hold or resume, or a
    // change by the far end.
    if (entry.Answered) {
        // The answer to our hold or resume, or the far end changed the call.
        const TPending pending = std::exchange(entry.Pending, TPending::None);
        FPrinter.Event(pending == TPending::Hold     ? "held"
                       : pending == TPending::Resume ? "resumed"
                                                     : "updated",
                       fields);
        return;
    }
    // Joining here brings a newly answered call into a conference that is already on.
    entry.Answered = true;
    FLines.Join(line);  // when a conference is on
    FPrinter.Event("answered", fields);
    Signal("answered");
}

void TCliPhone::OnCallEnded(const ISipCallPtr& Call, const TFinalResponse& Response)
{
    // Free returns 0 for a call that held no line, such as one refused because every line was
    // busy.
    const int32_t line = FLines.Free(Call);
    if (line == 0)
        return;
    // The line's state is reset at once and the old state kept, so that DescribeCallEnd sees
    // whether the call was answered, hung up or rejected.
    const TLineState ended = std::exchange(State(line), {});
    // The call's direction, the flags kept from its line and the final SIP response decide which
    // end event is printed and with what fields.
    const TCallEnd end = DescribeCallEnd({Call->GetCallType() == ctOutgoing, ended.Answered, ended.HungUp,
                                          ended.Rejected, Response.Code, Response.Reason});
    TFields fields = LineFields(line);
    fields.insert(fields.end(), end.Fields.begin(), end.Fields.end());
    FPrinter.Event(end.Event, fields);
    // The call's media has stopped; the file is written once its lock is let go.
    if (ended.Recorder)
        Later(
            [this, line, recorder = ended.Recorder, file = ended.RecordFile] { SaveRecording(line, recorder, file); });
    // While finishing, only the last call's end matters: it leaves without waiting for the
    // end-calls timer.
    if (FFinishing) {
        if (FLines.CallCount() == 0)
            Later([this] { Leave(); });
        return;
    }
    // A failed call ends a script with kExitCall, once this handler has returned.
    if (end.Event == "call-failed" && FScriptMode)
        Later([this] { Finish(kExitCall); });
    // Every call end signals "bye", whatever the reason.
    Signal("bye");
}

void TCliPhone::OnWavStopped(const ISipCallPtr& Call)
{
    const int32_t line = FLines.LineOf(Call);
    // Playing is false after a stop command or an earlier report, so each playback is reported as
    // "played" at most once.
    if (line == 0 || !State(line).Playing)
        return;  // a repeat of a report already handled
    State(line).Playing = false;
    // When digits are still queued, the next in-band key follows after the gap instead of "played"
    // being reported.
    FClient.StopWavFile(Call);
    if (!State(line).Digits.empty()) {
        QTimer::singleShot(kInBandGapMs, this, [this, Call] { SendNextInBandDigit(Call); });
        return;
    }
    FPrinter.Event("played", LineFields(line));
    Signal("played");
}

// --- Lines ------------------------------------------------------------------------------

int32_t TCliPhone::CallLine() const
{
    // Returns the selected line, but only when a call is on it.
    CurrentCall();  // throws for a free line
    return FLines.GetSelected();
}

ISipCallPtr TCliPhone::CurrentCall() const
{
    ISipCallPtr call = FLines.SelectedCall();
    if (!call)
        throw TCommandError("no call on line " + std::to_string(FLines.GetSelected()));
    return call;
}

int32_t TCliPhone::RingingLine() const
{
    // A line counts as ringing only while its call has not been answered.
    const auto ringing = [&](int32_t Line) { return FLines.IsRinging(Line) && !State(Line).Answered; };
    // The selected line wins; otherwise the lowest-numbered ringing line is taken, and 0 means
    // none.
    if (ringing(FLines.GetSelected()))
        return FLines.GetSelected();
    for (int32_t line = 1; line <= kLineCount; ++line)
        if (ringing(line))
            return line;
    return 0;
}

TFields TCliPhone::LineFields(int32_t Line) const
{
    return {{"line", Line}};
}

std::string TCliPhone::LinesText() const
{
    std::ostringstream text;
    for (int32_t line = 1; line <= kLineCount; ++line) {
        const ISipCallPtr call = FLines.GetCall(line);
        text << (line == FLines.GetSelected() ? "* " : "  ") << "line " << line << ": ";
        if (!call) {
            text << "free\n";
            continue;
        }
        text << StateName(call->GetState()) << " " << (call->GetCallType() == ctIncoming ? "from " : "to ")
             << call->GetRemoteUser() << "\n";
    }
    return text.str();
}

std::string TCliPhone::StatusText() const
{
    std::ostringstream text;
    // A failure is shown only while not registered, for example "not registered (403 Forbidden)".
    text << "account: " << AccountName()
         << (FRegistered        ? " registered"
             : FFailure.empty() ? " not registered"
                                : " not registered (" + FFailure + ")")
         << "\nSIP port: " << FSettings.LocalPort << "\naudio: " << FOptions.Audio << "\nDTMF: " << FOptions.Dtmf
         << "\ncurrent line: " << FLines.GetSelected() << "\n";
    return text.str();
}

std::string TCliPhone::DevicesText()
{
    std::ostringstream text;
    const auto list = [&](const char* Title, const std::shared_ptr<IWaveDeviceList>& Devices) {
        // -1 is listed first as the default device, matching the lowest value --device-in and
        // --device-out accept.
        text << Title << ":\n  -1: default\n";
        for (int32_t i = 0; i < Devices->GetCount(); ++i)
            text << "  " << i << ": " << Devices->GetDevice(i)->GetName() << "\n";
    };
    list("capture", FClient.GetWaveInDeviceList());
    list("playback", FClient.GetWaveOutDeviceList());
    return text.str();
}

}  // namespace quorel::cli
