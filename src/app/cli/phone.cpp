#include "app/cli/phone.h"

#include <QCoreApplication>
#include <QDateTime>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <utility>

#include "app/cli/callend.h"
#include "media/wavedevice.h"

namespace quorel::cli {

namespace {

constexpr int32_t kRegistrationSeconds = 3000;
// A pause between in-band keys, so that a key pressed twice is heard twice.
constexpr int kInBandGapMs = 100;
// How long leaving waits for the calls to end: time for a CANCEL or BYE and four copies
// of it (RFC 3261 section 17.1.2.2: 500 ms, doubling), and for its answer.
constexpr int kEndCallsWaitMs = 8000;
// The final answer to a call that still rings when the phone leaves (RFC 3261 21.4.18).
constexpr const char* kLeavingStatus = "480 Temporarily Unavailable";

TDtmfMethod DtmfMethodOf(const std::string& Name)
{
    if (Name == "inband")
        return dtmfInBand;
    if (Name == "info")
        return dtmfSipInfo;
    return dtmfRFC2833;
}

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
    connect(&FRegisterTimer, &QTimer::timeout, this, [this] {
        if (FRegistered)
            return;
        const std::string failure = FAccount->GetFailure();
        RegistrationFailed(failure.empty() ? "no answer from " + FSettings.Server : failure);
    });
    FWaitTimer.setSingleShot(true);
    connect(&FWaitTimer, &QTimer::timeout, this, [this] {
        const std::string event = FWaitEvent;
        FWaiting = false;
        FWaitEvent.clear();
        if (!event.empty())
            CommandFailed(WaitTimeoutText(event, FWaitSeconds));
        RunNext();
    });
    FEndCallsTimer.setSingleShot(true);
    connect(&FEndCallsTimer, &QTimer::timeout, this, [this] { Leave(); });
    ConnectEvents();
}

TCliPhone::~TCliPhone() = default;

void TCliPhone::ConnectEvents()
{
    FClient.OnRegistrationOk = [this](QObject*, const ISipAccountPtr& Account) { OnRegistered(Account); };
    FClient.OnRegistrationBye = [this](QObject*, const ISipAccountPtr& Account) { OnRegistrationEnded(Account); };
    FClient.OnLog = [this](QObject*, const std::string& Text) { OnLog(Text); };
    FClient.OnInvite = [this](QObject*, const ISipCallPtr& Call) { OnInvite(Call); };
    FClient.OnInviteOk = [this](QObject*, const ISipCallPtr& Call) { OnInviteOk(Call); };
    FClient.OnBye = [this](QObject*, const ISipCallPtr& Call) { OnBye(Call); };
    FClient.OnWavStopped = [this](QObject*, const ISipCallPtr& Call) { OnWavStopped(Call); };
    FClient.OnRingback = [this](QObject*, const ISipCallPtr& Call) {
        if (const int line = LineOf(Call); line >= 0) {
            FPrinter.Event("ringing", LineFields(line));
            Signal("ringing");
        }
    };
    FClient.OnDtmf = [this](QObject*, const ISipCallPtr& Call, const std::string& Digit) {
        if (const int line = LineOf(Call); line >= 0) {
            TFields fields = LineFields(line);
            fields.emplace_back("digit", Digit);
            FPrinter.Event("dtmf", fields);
            Signal("dtmf");
        }
    };
    FClient.OnSilence = [this](QObject*, const ISipCallPtr& Call) {
        const int line = LineOf(Call);
        if (line < 0)
            return;
        // Silence is reported again every timeout while it lasts; a longer gap means sound
        // came in between and this is a new stretch.
        const auto now = std::chrono::steady_clock::now();
        auto& since = FLines[size_t(line)].SilenceSince;
        const auto repeat = std::chrono::milliseconds(FClient.GetSilenceTimeout() * 3 / 2);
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
    FQueue.assign(Script.begin(), Script.end());
    try {
        FClient.SetActive(true);
    } catch (const std::exception& e) {
        // The error names the port: "bind failed: SIP port 5075 is in use by another program".
        throw TStartError(std::string("cannot start: ") + e.what() + " (choose another SIP port with --port)",
                          kExitUsage);
    }
    FPrinter.Event("started", {{"port", FSettings.LocalPort}, {"audio", FOptions.Audio}});
    FAccount =
        FClient.AddAccount(FSettings.Server, FSettings.User, FSettings.Password, FSettings.Proxy, FSettings.Stun);
    FAccount->SetExpires(kRegistrationSeconds);
    // A script starts once registered; a person at the prompt need not wait for it.
    if (FScriptMode)
        FRegisterTimer.start(int(FOptions.RegisterTimeout * 1000));
    else
        Later([this] { BeginCommands(); });
    try {
        FClient.RegisterAccount(FAccount);
    } catch (const std::exception& e) {
        // An engine that cannot send at all; a name that does not resolve or a network that
        // is down is a failure the account reports, and the registration is tried again.
        const std::string why = e.what();
        Later([this, why] { RegistrationFailed(why); });
    }
}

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
    for (int i = 0; i < kLineCount; ++i)
        if (FLines[size_t(i)].Recorder)
            StopRecording(i);
    if (EndCalls()) {
        Leave();
        return;
    }
    FEndCallsTimer.start(kEndCallsWaitMs);
}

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
    for (TLine& line : FLines)
        if (line.Call && !line.HungUp) {
            line.HungUp = true;
            calls.push_back(line.Call);
        }
    for (const ISipCallPtr& call : calls) {
        try {
            if (call->GetCallType() == ctIncoming && call->GetState() == csRinging)
                FClient.DeclineCall(call, kLeavingStatus);
            else
                FClient.EndCall(call);
        } catch (const std::exception& e) {
            FPrinter.Error("cannot end the call on line " + std::to_string(LineOf(call) + 1) + ": " + e.what());
        }
    }
    int left = 0;
    for (const TLine& line : FLines)
        left += line.Call ? 1 : 0;
    if (left > 0)
        FPrinter.Event("ending", {{"calls", left}});
    return left == 0;
}

void TCliPhone::Leave()
{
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
    QTimer::singleShot(0, qApp, [code] { QCoreApplication::exit(code); });
}

void TCliPhone::Later(std::function<void()> Work)
{
    QTimer::singleShot(0, this, std::move(Work));
}

void TCliPhone::CommandFailed(const std::string& Message)
{
    FPrinter.Error(Message);
    if (FScriptMode)
        Finish(kExitCall);
}

// --- Commands -------------------------------------------------------------------------

void TCliPhone::RunNext()
{
    while (FStarted && !FFinishing && !FWaiting && !FQueue.empty()) {
        const TCommand command = FQueue.front();
        FQueue.pop_front();
        try {
            Execute(command);
        } catch (const std::exception& e) {
            CommandFailed(e.what());
        }
    }
    if (FFinishing || FWaiting || !FQueue.empty())
        return;
    if (FScriptMode || (FInputEnded && !FOptions.AutoAnswer)) {
        Finish(kExitDone);
        return;
    }
    if (FPromptDue) {
        FPromptDue = false;
        Prompt();
    }
}

void TCliPhone::Execute(const TCommand& Command)
{
    switch (Command.Kind) {
    case TCommandKind::Line:
        FCurrent = Command.Number - 1;
        FPrinter.Event("line", LineFields(FCurrent));
        return;
    case TCommandKind::Lines: FPrinter.Info(LinesText()); return;
    case TCommandKind::Status: FPrinter.Info(StatusText()); return;
    case TCommandKind::Devices: FPrinter.Info(DevicesText()); return;
    case TCommandKind::Help: FPrinter.Info(CommandHelp()); return;
    case TCommandKind::Quit: Finish(kExitDone); return;
    case TCommandKind::Wait: StartWait(Command); return;
    case TCommandKind::Conference:
        if (Command.Flag)
            ConferenceOff();
        else
            ConferenceOn();
        return;
    case TCommandKind::Message:
        FClient.SendTextMessage(FAccount, Command.Text, Command.Text2);
        FPrinter.Event("message-sent", {{"to", Command.Text}});
        return;
    default: ExecuteCallCommand(Command);
    }
}

void TCliPhone::ExecuteCallCommand(const TCommand& Command)
{
    switch (Command.Kind) {
    case TCommandKind::Call: {
        if (CurrentLine().Call) {
            const int free = FreeLine();
            if (free < 0)
                throw TCommandError("all six lines are busy");
            FCurrent = free;
        }
        TLine& line = CurrentLine();
        line = TLine{};
        line.Call =
            FClient.AddCall(FAccount, Command.Text, uint32_t(FSettings.InDevice), uint32_t(FSettings.OutDevice));
        HoldOthers(FCurrent);
        TFields fields = LineFields(FCurrent);
        fields.emplace_back("number", Command.Text);
        FPrinter.Event("calling", fields);
        return;
    }
    case TCommandKind::Answer:
    case TCommandKind::Reject: {
        const int line = RingingLine();
        if (line < 0)
            throw TCommandError("no call is ringing");
        FCurrent = line;
        // The line's own pointer goes when the call ends, inside SendBusy.
        const ISipCallPtr call = FLines[size_t(line)].Call;
        if (Command.Kind == TCommandKind::Answer) {
            HoldOthers(line);
            FClient.AnswerCall(call);
        } else {
            FLines[size_t(line)].HungUp = FLines[size_t(line)].Rejected = true;
            FClient.SendBusy(call);
        }
        return;
    }
    default: break;
    }

    const ISipCallPtr call = CurrentCall();
    switch (Command.Kind) {
    case TCommandKind::Hangup:
        CurrentLine().HungUp = true;
        if (call->GetCallType() == ctIncoming && !CurrentLine().Answered) {
            CurrentLine().Rejected = true;
            FClient.SendBusy(call);
        } else {
            FClient.EndCall(call);
        }
        return;
    case TCommandKind::Hold: Hold(FCurrent); return;
    case TCommandKind::Resume:
        HoldOthers(FCurrent);
        Resume(FCurrent);
        return;
    case TCommandKind::Transfer:
        FClient.TransferCall(call, Command.Text);
        FPrinter.Event("transferring", LineFields(FCurrent));
        return;
    case TCommandKind::Dtmf: {
        const TDtmfMethod method = Command.Text2.empty() ? FClient.GetDtmfMethod() : DtmfMethodOf(Command.Text2);
        TFields fields = LineFields(FCurrent);
        fields.emplace_back("digits", Command.Text);
        fields.emplace_back("method", method == dtmfInBand ? "inband" : method == dtmfSipInfo ? "info" : "rfc2833");
        if (method == dtmfInBand) {
            CurrentLine().Digits += Command.Text;
            if (!CurrentLine().Playing)
                SendNextInBandDigit(call);
            FPrinter.Event("dtmf-sent", fields);
            return;
        }
        const TDtmfMethod saved = FClient.GetDtmfMethod();
        FClient.SetDtmfMethod(method);
        try {
            if (method == dtmfRFC2833)
                FClient.SendDtmf(call, Command.Text);
            else
                for (const char digit : Command.Text)
                    FClient.SendDtmf(call, std::string(1, digit));
        } catch (...) {
            FClient.SetDtmfMethod(saved);
            throw;
        }
        FClient.SetDtmfMethod(saved);
        FPrinter.Event("dtmf-sent", fields);
        return;
    }
    case TCommandKind::Play: {
        std::error_code error;
        if (!std::filesystem::is_regular_file(Command.Text, error))
            throw TCommandError("file not found: " + Command.Text);
        CurrentLine().Playing = true;
        FClient.PlayWavFile(call, Command.Text);
        return;
    }
    case TCommandKind::Say:
        CurrentLine().Playing = true;
        FClient.PlayText(call, Command.Text, 0);
        return;
    case TCommandKind::Stop:
        CurrentLine().Digits.clear();
        CurrentLine().Playing = false;
        FClient.StopWavFile(call);
        return;
    case TCommandKind::Record: {
        const std::string line = std::to_string(FCurrent + 1);
        if (Command.Flag) {
            if (!CurrentLine().Recorder)
                throw TCommandError("line " + line + " is not recording");
            if (!StopRecording(FCurrent) && FScriptMode)
                Finish(kExitCall);
            return;
        }
        if (CurrentLine().Recorder)
            throw TCommandError("line " + line + " is already recording to " + CurrentLine().RecordFile +
                                " (record stop first)");
        std::error_code error;
        const std::filesystem::path file(Command.Text);
        const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
        if (!std::filesystem::is_directory(folder, error))
            throw TCommandError("cannot record to " + Command.Text + ": folder not found");
        if (std::filesystem::is_directory(file, error))
            throw TCommandError("cannot record to " + Command.Text + ": it is a folder");
        StartRecording(FCurrent, Command.Text);
        return;
    }
    default: return;
    }
}

void TCliPhone::SendNextInBandDigit(const ISipCallPtr& Call)
{
    const int line = LineOf(Call);
    if (line < 0 || FLines[size_t(line)].Digits.empty())
        return;
    std::string& digits = FLines[size_t(line)].Digits;
    const std::string digit(1, digits.front());
    digits.erase(0, 1);
    FLines[size_t(line)].Playing = true;
    const TDtmfMethod saved = FClient.GetDtmfMethod();
    FClient.SetDtmfMethod(dtmfInBand);
    FClient.SendDtmf(Call, digit);
    FClient.SetDtmfMethod(saved);
}

// --- Recording and conference -----------------------------------------------------------

void TCliPhone::StartRecording(int Line, const std::string& FileName)
{
    TLine& line = FLines[size_t(Line)];
    line.Recorder = FClient.CreateRecorder();
    line.RecordFile = FileName;
    line.Call->SetRecorder(line.Recorder);
    TFields fields = LineFields(Line);
    fields.emplace_back("file", FileName);
    FPrinter.Event("recording", fields);
}

bool TCliPhone::StopRecording(int Line)
{
    TLine& line = FLines[size_t(Line)];
    const ISipRecorderPtr recorder = std::move(line.Recorder);
    const std::string file = std::move(line.RecordFile);
    line.Recorder.reset();
    line.RecordFile.clear();
    line.Call->SetRecorder(nullptr);
    return SaveRecording(Line, recorder, file);
}

bool TCliPhone::SaveRecording(int Line, const ISipRecorderPtr& Recorder, const std::string& FileName)
{
    try {
        Recorder->SaveToFile(FileName);
    } catch (const std::exception& e) {
        FPrinter.Error("cannot save the recording of line " + std::to_string(Line + 1) + " to " + FileName + ": " +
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
    do {
        path = std::filesystem::path(FOptions.RecordDir) /
               ("call-" + stamp + "-" + std::to_string(++FRecordings) + ".wav");
    } while (std::filesystem::exists(path, error));
    return path.string();
}

void TCliPhone::ConferenceOn()
{
    if (!FConference)
        FConference = FClient.CreateConference();
    int joined = 0;
    for (int i = 0; i < kLineCount; ++i) {
        const TLine& line = FLines[size_t(i)];
        if (!line.Call || !line.Answered)
            continue;
        // Calls put on hold for one another come back to hear everyone.
        if (line.Call->GetState() == csHold)
            Resume(i);
        line.Call->SetConference(FConference);
        ++joined;
    }
    FPrinter.Event("conference", {{"state", "on"}, {"calls", joined}});
}

void TCliPhone::ConferenceOff()
{
    if (!FConference)
        throw TCommandError("no conference is on");
    FConference.reset();
    for (const TLine& line : FLines)
        if (line.Call)
            line.Call->SetConference(nullptr);
    FPrinter.Event("conference", {{"state", "off"}});
    // Parted, the calls would all hear the microphone: the current line keeps it.
    HoldOthers(FCurrent);
}

void TCliPhone::HoldOthers(int Keep)
{
    if (FConference)
        return;
    for (int i = 0; i < kLineCount; ++i) {
        const TLine& line = FLines[size_t(i)];
        if (i != Keep && line.Call && line.Answered && line.Call->GetState() == csActive)
            Hold(i);
    }
}

void TCliPhone::Hold(int Line)
{
    TLine& line = FLines[size_t(Line)];
    line.Pending = TPending::Hold;
    FClient.HoldCall(line.Call);
}

void TCliPhone::Resume(int Line)
{
    TLine& line = FLines[size_t(Line)];
    line.Pending = TPending::Resume;
    FClient.UnHoldCall(line.Call);
}

void TCliPhone::StartWait(const TCommand& Command)
{
    if (Command.Text == "registered" && FRegistered)
        return;
    FWaiting = true;
    FWaitEvent = Command.Text;
    FWaitSeconds = Command.Seconds;
    if (Command.Seconds >= 0)
        FWaitTimer.start(int(Command.Seconds * 1000));
}

void TCliPhone::Signal(const std::string& Event)
{
    if (!FWaiting || FWaitEvent != Event)
        return;
    FWaiting = false;
    FWaitEvent.clear();
    FWaitTimer.stop();
    Later([this] { RunNext(); });
}

// --- Standard input ---------------------------------------------------------------------

void TCliPhone::ReadInput()
{
    char buffer[4096];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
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
    if (Account != FAccount)
        return;
    FRegistered = FEverRegistered = true;
    FFailure.clear();
    FRegisterTimer.stop();
    FPrinter.Event("registered", {{"account", AccountName()}, {"expires", Account->GetExpires()}});
    Signal("registered");
    Later([this] { BeginCommands(); });
}

void TCliPhone::OnRegistrationEnded(const ISipAccountPtr& Account)
{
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
    const bool lost = FRegistered;
    FRegistered = false;
    std::string text = Why;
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
    if (FScriptMode && !FEverRegistered) {
        FPrinter.Error("registration failed: " + AccountName() + ": " + text);
        Finish(kExitRegistration);
        return;
    }
    // At the prompt the phone goes on; each new reason is told once while it lasts.
    if (Why == FFailure)
        return;
    FFailure = Why;
    FPrinter.Error("registration failed: " + AccountName() + ": " + text);
}

void TCliPhone::OnInvite(const ISipCallPtr& Call)
{
    const int line = FreeLine();
    const std::string from = Call->GetRemoteUser().empty() ? Call->GetRemoteURI() : Call->GetRemoteUser();
    if (line < 0) {
        FPrinter.Event("incoming-refused", {{"from", from}, {"reason", "all six lines are busy"}});
        Later([this, Call] { FClient.SendBusy(Call); });
        return;
    }
    FLines[size_t(line)] = TLine{};
    FLines[size_t(line)].Call = Call;
    TFields fields = LineFields(line);
    fields.emplace_back("from", from);
    FPrinter.Event("incoming", fields);
    Signal("incoming");
    if (FOptions.AutoAnswer)
        QTimer::singleShot(int(*FOptions.AutoAnswer * 1000), this, [this, Call] { AutoAnswer(Call); });
}

void TCliPhone::AutoAnswer(const ISipCallPtr& Call)
{
    const int line = LineOf(Call);
    if (FFinishing || line < 0 || FLines[size_t(line)].Answered || Call->GetState() != csRinging)
        return;
    try {
        FClient.AnswerCall(Call);
        if (!FOptions.RecordDir.empty())
            StartRecording(line, NewRecordingName());
        if (!FOptions.PlayFile.empty()) {
            FLines[size_t(line)].Playing = true;
            FClient.PlayWavFile(Call, FOptions.PlayFile);
        }
    } catch (const std::exception& e) {
        FPrinter.Error(std::string("cannot answer: ") + e.what());
    }
}

void TCliPhone::OnInviteOk(const ISipCallPtr& Call)
{
    const int line = LineOf(Call);
    if (line < 0)
        return;
    TLine& entry = FLines[size_t(line)];
    const TFields fields = LineFields(line);
    if (entry.Answered) {
        // The answer to our hold or resume, or the far end changed the call.
        const TPending pending = std::exchange(entry.Pending, TPending::None);
        FPrinter.Event(pending == TPending::Hold     ? "held"
                       : pending == TPending::Resume ? "resumed"
                                                     : "updated",
                       fields);
        return;
    }
    entry.Answered = true;
    if (FConference)
        Call->SetConference(FConference);
    FPrinter.Event("answered", fields);
    Signal("answered");
}

void TCliPhone::OnBye(const ISipCallPtr& Call)
{
    const int line = LineOf(Call);
    if (line < 0)
        return;
    const TLine ended = std::move(FLines[size_t(line)]);
    FLines[size_t(line)] = TLine{};
    const TCallEnd end = DescribeCallEnd(
        {Call->GetCallType() == ctOutgoing, ended.Answered, ended.HungUp, ended.Rejected, Call->GetReason()});
    TFields fields = LineFields(line);
    fields.insert(fields.end(), end.Fields.begin(), end.Fields.end());
    FPrinter.Event(end.Event, fields);
    // The call's media has stopped; the file is written once its lock is let go.
    if (ended.Recorder)
        Later(
            [this, line, recorder = ended.Recorder, file = ended.RecordFile] { SaveRecording(line, recorder, file); });
    if (FFinishing) {
        if (std::none_of(FLines.begin(), FLines.end(), [](const TLine& L) { return bool(L.Call); }))
            Later([this] { Leave(); });
        return;
    }
    if (end.Event == "call-failed" && FScriptMode)
        Later([this] { Finish(kExitCall); });
    Signal("bye");
}

void TCliPhone::OnWavStopped(const ISipCallPtr& Call)
{
    const int line = LineOf(Call);
    if (line < 0 || !FLines[size_t(line)].Playing)
        return;  // a repeat of a report already handled
    FLines[size_t(line)].Playing = false;
    FClient.StopWavFile(Call);
    if (!FLines[size_t(line)].Digits.empty()) {
        QTimer::singleShot(kInBandGapMs, this, [this, Call] { SendNextInBandDigit(Call); });
        return;
    }
    FPrinter.Event("played", LineFields(line));
    Signal("played");
}

// --- Lines ------------------------------------------------------------------------------

int TCliPhone::LineOf(const ISipCallPtr& Call) const
{
    for (int i = 0; i < kLineCount; ++i)
        if (Call && FLines[size_t(i)].Call == Call)
            return i;
    return -1;
}

int TCliPhone::FreeLine() const
{
    for (int i = 0; i < kLineCount; ++i)
        if (!FLines[size_t(i)].Call)
            return i;
    return -1;
}

TCliPhone::TLine& TCliPhone::CurrentLine()
{
    return FLines[size_t(FCurrent)];
}

ISipCallPtr TCliPhone::CurrentCall()
{
    if (!CurrentLine().Call)
        throw TCommandError("no call on line " + std::to_string(FCurrent + 1));
    return CurrentLine().Call;
}

int TCliPhone::RingingLine() const
{
    const auto ringing = [&](int I) {
        const TLine& line = FLines[size_t(I)];
        return line.Call && line.Call->GetCallType() == ctIncoming && !line.Answered &&
               line.Call->GetState() == csRinging;
    };
    if (ringing(FCurrent))
        return FCurrent;
    for (int i = 0; i < kLineCount; ++i)
        if (ringing(i))
            return i;
    return -1;
}

TFields TCliPhone::LineFields(int Line) const
{
    return {{"line", Line + 1}};
}

std::string TCliPhone::LinesText() const
{
    std::ostringstream text;
    for (int i = 0; i < kLineCount; ++i) {
        const TLine& line = FLines[size_t(i)];
        text << (i == FCurrent ? "* " : "  ") << "line " << i + 1 << ": ";
        if (!line.Call) {
            text << "free\n";
            continue;
        }
        text << StateName(line.Call->GetState()) << " " << (line.Call->GetCallType() == ctIncoming ? "from " : "to ")
             << line.Call->GetRemoteUser() << "\n";
    }
    return text.str();
}

std::string TCliPhone::StatusText() const
{
    std::ostringstream text;
    text << "account: " << AccountName()
         << (FRegistered        ? " registered"
             : FFailure.empty() ? " not registered"
                                : " not registered (" + FFailure + ")")
         << "\nSIP port: " << FSettings.LocalPort << "\naudio: " << FOptions.Audio << "\nDTMF: " << FOptions.Dtmf
         << "\ncurrent line: " << FCurrent + 1 << "\n";
    return text.str();
}

std::string TCliPhone::DevicesText()
{
    std::ostringstream text;
    const auto list = [&](const char* Title, const std::shared_ptr<IWaveDeviceList>& Devices) {
        text << Title << ":\n  -1: default\n";
        for (int32_t i = 0; i < Devices->GetCount(); ++i)
            text << "  " << i << ": " << Devices->GetDevice(i)->GetName() << "\n";
    };
    list("capture", FClient.GetWaveInDeviceList());
    list("playback", FClient.GetWaveOutDeviceList());
    return text.str();
}

}  // namespace quorel::cli
