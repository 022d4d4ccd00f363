// The command-line phone: one TSipClient, one account, six lines, and a queue of commands
// fed by a script or by standard input. Everything runs on the application's thread;
// work that an event starts is deferred to the event loop, because OnBye and OnRingback
// are raised under the call's lock and commands take the engine's lists.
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
#include "client/sipclient.h"

namespace quorel::cli {

// Exit codes.
enum TExitCode : int { kExitDone = 0, kExitUsage = 1, kExitRegistration = 2, kExitCall = 3 };

// The account and device choice once options and the settings file are combined.
struct TAccountSettings {
    std::string Server, User, Password, Proxy, Stun;
    int32_t LocalPort = 5075;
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

    struct TLine {
        ISipCallPtr Call;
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
    void Execute(const TCommand& Command);
    void ExecuteCallCommand(const TCommand& Command);
    void StartWait(const TCommand& Command);
    void Signal(const std::string& Event);
    void Later(std::function<void()> Work);
    void CommandFailed(const std::string& Message);
    // Ends the calls that are left for Finish; true when none is left to wait for.
    bool EndCalls();
    void Leave();

    // Puts the answered calls on every line but Keep on hold, unless a conference joins them.
    void HoldOthers(int Keep);
    void Hold(int Line);
    void Resume(int Line);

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
    void OnBye(const ISipCallPtr& Call);
    void OnWavStopped(const ISipCallPtr& Call);
    void SendNextInBandDigit(const ISipCallPtr& Call);

    void StartRecording(int Line, const std::string& FileName);
    // Detaches the line's recorder and saves what it holds; false when the file could not
    // be written (the error is reported).
    bool StopRecording(int Line);
    bool SaveRecording(int Line, const ISipRecorderPtr& Recorder, const std::string& FileName);
    // A file of its own in the folder of --record; nothing of the caller's goes into it.
    std::string NewRecordingName();
    void ConferenceOn();
    void ConferenceOff();

    int LineOf(const ISipCallPtr& Call) const;  // 0-based, -1 when on no line
    int FreeLine() const;
    TLine& CurrentLine();
    ISipCallPtr CurrentCall();
    int RingingLine() const;
    std::string LinesText() const;
    std::string StatusText() const;
    std::string DevicesText();
    TFields LineFields(int Line) const;

    const TOptions FOptions;
    const TAccountSettings FSettings;
    TEventPrinter& FPrinter;
    TSipClient FClient;
    ISipAccountPtr FAccount;
    std::array<TLine, kLineCount> FLines;
    int FCurrent = 0;
    ISipConferencePtr FConference;  // while "conference on": every answered call joins
    int FRecordings = 0;            // numbers the files of --record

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
