// The command-line phone: one TSipClient, one account, six lines, and a queue of commands
// fed by a script or by standard input. Everything runs on the application's thread;
// work that an event starts is deferred to the event loop, because the end of a call and
// OnRingback are raised under the call's lock and commands take the engine's lists.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <array>
#include <chrono>
#include <deque>
#include <memory>
#include <string>

#include "app/cli/commands.h"
#include "app/cli/eventprinter.h"
#include "app/cli/options.h"
#include "app/lines/phonelines.h"
#include "client/sipclient.h"

namespace quorel::cli {

// Exit codes.
enum TExitCode : int { kExitDone = 0, kExitUsage = 1, kExitRegistration = 2, kExitCall = 3 };

// The account and device choice once options and the settings file are combined.
struct TAccountSettings {
    std::string Server, User, Password, Proxy, Stun;
    int32_t LocalPort = kDefaultSipPort;
    int32_t InDevice = -1, OutDevice = -1;
};

// Why the phone could not start; the program leaves with Code.
class TStartError : public std::runtime_error {
public:
    TStartError(const std::string& Message, int ACode) : std::runtime_error(Message), Code(ACode) {}
    const int Code;
};

class TCliPhone : public QObject {
public:
    TCliPhone(const TOptions& AOptions, const TAccountSettings& AAccount, TEventPrinter& APrinter);
    ~TCliPhone() override;

    // Opens the SIP port and registers the account; Script runs once registered, then the
    // phone leaves. Without a script commands are read from standard input at once, while
    // the registration goes on in the background. Throws TStartError.
    void Start(std::vector<TCommand> Script, bool HasScript);

    // Ends every call (BYE, CANCEL, or 480 to a call still ringing here), waits a while for
    // them to end, un-registers and ends the event loop with Code (the first code given
    // wins).
    void Finish(int Code);
    // Ctrl-C or SIGTERM: Finish, or when it waits for the calls to end, leave at once.
    void Interrupt();

private:
    // A hold or resume sent, whose answer tells "held" or "resumed".
    enum class TPending { None, Hold, Resume };

    // What the phone knows of the call on a line beyond the call itself.
    struct TLineState {
        bool Answered = false;
        bool HungUp = false;    // ended by us: its end is no failure
        bool Rejected = false;  // refused by us while it rang
        TPending Pending = TPending::None;
        // When the latest report of silence came: reports repeat while it lasts, and only
        // the first of a stretch is told.
        std::chrono::steady_clock::time_point SilenceSince{};
        std::string Digits;  // in-band keys still to play
        // A clip (file, text or key tone) plays. The call reports a finished clip with every
        // frame until it is cleared; the first report clears it and ends this.
        bool Playing = false;
        ISipRecorderPtr Recorder;  // while the call is recorded
        std::string RecordFile;    // where the recording goes
    };

    void ConnectEvents();
    void BeginCommands();
    void RunNext();
    // Runs the command by its kind; the commands' own steps follow.
    void Execute(const TCommand& Command);
    void SelectLine(const TCommand& Command);
    void SendMessage(const TCommand& Command);
    void PlaceCall(const TCommand& Command);
    // Answers or rejects the ringing call.
    void TakeRinging(const TCommand& Command);
    void HangUp(const TCommand& Command);
    void Transfer(const TCommand& Command);
    void SendDigits(const TCommand& Command);
    void Play(const TCommand& Command);
    void Say(const TCommand& Command);
    void StopPlaying(const TCommand& Command);
    void Record(const TCommand& Command);
    void StartWait(const TCommand& Command);
    void Signal(const std::string& Event);
    void Later(std::function<void()> Work);
    void CommandFailed(const std::string& Message);
    // Ends the calls that are left for Finish; true when none is left to wait for.
    bool EndCalls();
    void Leave();

    // Puts the answered calls on every line but Keep on hold, unless a conference joins them.
    void HoldOthers(int32_t Keep);
    void Hold(int32_t Line);
    void Resume(int32_t Line);

    void ReadInput();
    void Prompt();

    void OnRegistered(const ISipAccountPtr& Account);
    void OnRegistrationEnded(const ISipAccountPtr& Account);
    void OnLog(const std::string& Text);
    // The registration failed or was lost for Why; a script that never registered ends.
    void RegistrationFailed(const std::string& Why);
    std::string AccountName() const;
    void OnInvite(const ISipCallPtr& Call);
    void AutoAnswer(const ISipCallPtr& Call);
    void OnInviteOk(const ISipCallPtr& Call);
    void OnCallEnded(const ISipCallPtr& Call, const TFinalResponse& Response);
    void OnWavStopped(const ISipCallPtr& Call);
    void SendNextInBandDigit(const ISipCallPtr& Call);

    void StartRecording(int32_t Line, const std::string& FileName);
    // Detaches the line's recorder and saves what it holds; false when the file could not
    // be written (the error is reported).
    bool StopRecording(int32_t Line);
    bool SaveRecording(int32_t Line, const ISipRecorderPtr& Recorder, const std::string& FileName);
    // A file of its own in the folder of --record; nothing of the caller's goes into it.
    std::string NewRecordingName();
    void ConferenceOn();
    void ConferenceOff();

    TLineState& State(int32_t Line) { return FStates[size_t(Line - 1)]; }
    const TLineState& State(int32_t Line) const { return FStates[size_t(Line - 1)]; }
    // The selected line's state, and its call: TCommandError when it holds none.
    TLineState& CurrentLine() { return State(FLines.GetSelected()); }
    ISipCallPtr CurrentCall() const;
    // The selected line, which must hold a call (else TCommandError).
    int32_t CallLine() const;
    // The line of a call ringing here that is not answered yet, the selected one first; 0
    // when none rings.
    int32_t RingingLine() const;
    std::string LinesText() const;
    std::string StatusText() const;
    std::string DevicesText();
    TFields LineFields(int32_t Line) const;

    const TOptions FOptions;
    const TAccountSettings FSettings;
    TEventPrinter& FPrinter;
    TSipClient FClient;
    ISipAccountPtr FAccount;
    // The calls and the line commands act on; while "conference on" every answered call joins
    // the conference.
    TPhoneLines FLines;
    std::array<TLineState, size_t(kLineCount)> FStates;
    int FRecordings = 0;  // numbers the files of --record

    bool FScriptMode = false;
    bool FStarted = false;  // commands may run
    bool FRegistered = false;
    bool FEverRegistered = false;
    bool FFinishing = false;
    int FExitCode = kExitDone;
    QTimer FEndCallsTimer;  // while Finish waits for the calls to end
    std::string FFailure;   // the registration failure told last
    QTimer FRegisterTimer;

    std::deque<TCommand> FQueue;
    std::string FWaitEvent;  // what the running wait waits for; empty: seconds only
    bool FWaiting = false;
    double FWaitSeconds = 0;
    QTimer FWaitTimer;

    std::unique_ptr<QSocketNotifier> FInput;
    std::string FInputBuffer;
    bool FInputEnded = false;
    bool FPromptDue = false;  // a line was read: the prompt comes again once its commands ran
};

}  // namespace quorel::cli
