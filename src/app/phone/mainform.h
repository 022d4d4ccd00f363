// TMainForm: the phone's window. Six lines, the dial pad and the call commands, the accounts
// page and the audio page, and a status bar that says whether the account in use is
// registered. It drives the SIP stack only through its TSipClient, and everything here runs
// on the application's thread. Modal questions go through TPhoneDialogs (dialogs.h).
#pragma once

#include <QMainWindow>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/lines/phonelines.h"
#include "app/phone/dialogs.h"
#include "app/settings/phonesettings.h"
#include "client/sipclient.h"

class QAction;
class QDBusConnection;
class QActionGroup;
class QMenu;
class QStackedWidget;
class QStatusBar;
class QSystemTrayIcon;
class QTimer;
class QToolButton;

namespace quorel {

class TAccountsFrm;
class TCallNotice;
class TAudioFrm;
class TDialFrm;
class TRingThread;

class TMainForm : public QMainWindow {
public:
    TMainForm(std::unique_ptr<TPhoneSettings> ASettings, TPhoneDialogsPtr ADialogs, QWidget* Parent = nullptr);
    ~TMainForm() override;

    // The account in use and its settings.
    ISipAccountPtr Account;
    std::string ServerEditText, UserEditText, PasswordEditText, STUNEditText, ProxyEditText;

    TSipClient& SipClient() { return FSipClient; }
    TDialFrm* DialFrm() const { return FDialFrm; }
    TAccountsFrm* AccountsFrm() const { return FAccountsFrm; }
    TAudioFrm* AudioFrm() const { return FAudioFrm; }
    TPhoneSettings& Settings() { return *FSettings; }

    // What the window shows, for the program's own checks.
    ISipCallPtr GetLine(int32_t Index) const { return FLines.GetCall(Index); }
    int32_t GetLineIndex() const { return FLines.GetSelected(); }
    bool GetConnected() const { return FConnected; }
    bool GetLineLit(int32_t Index) const { return FLineImages[size_t(Index - 1)] != 0; }
    // The device the ring plays on, or nothing while no ring plays.
    std::optional<int32_t> GetRingDevice() const;
    ISipConferencePtr GetConference() const { return FLines.GetConference(); }
    ISipRecorderPtr GetRecorder() const { return FRecorder; }
    // The status bar's text: the account registered, or "Offline" with the reason of the
    // latest failure, and the sound devices that failed in the calls under way.
    QString GetStatusText() const;

    // Sends the notices of incoming calls to the notification service on Bus (the session
    // bus unless changed).
    void UseNotificationBus(const QDBusConnection& Bus);
    // Closing hides the window while a tray icon keeps the phone running ([OPTIONS] CloseToTray).
    bool GetCloseToTray() const { return FCloseToTray; }
    // Brings the window back from the tray or from behind others.
    void ShowWindow();

    // A number or sip:/tel: address to call: put in the number field and called once, at
    // once when the account in use is registered, else as soon as its registration
    // succeeds. When it cannot be called then (the line is in use, the registration
    // failed, no account), a message says why and the address is forgotten.
    void Dial(const std::string& Address);

    // Runs the update handlers of every action (also done on each timer tick).
    void UpdateActions();
    // The Timer1 tick: refreshes the lines and the actions.
    void TimerTick();

protected:
    void showEvent(QShowEvent* Event) override;
    void closeEvent(QCloseEvent* Event) override;
    void keyPressEvent(QKeyEvent* Event) override;
    bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
    void BuildActions();
    void BuildWindow();
    void ConnectClient();
    void FormShow();

    // Commands of the window.
    void OnlineMenuClick();
    void OfflineMenuClick();
    // Activates the client; a failure is also kept as the reason shown in the status bar.
    void Activate();
    // Un-registers the account in use and lets go of it.
    void RetireAccount();
    void ShowPage(QWidget* Page);
    void AboutBtnClick();
    void LineBtnClick(int32_t Tag);
    void KeyBtnClick(int32_t Tag);
    void CallActionExecute();
    void HangUpActionExecute();
    void HoldActionExecute();
    void TransferActionExecute();
    void ConferenceActionExecute();
    void RecordActionExecute();
    void BuildTray();
    void SetCloseToTray(bool Value);
    void NoticeAnswer(const ISipCallPtr& Call);
    void NoticeReject(const ISipCallPtr& Call);

    // Client events.
    void SipClientInvite(const ISipCallPtr& ACall);
    void SipClientInviteOk(const ISipCallPtr& Call);
    void SipClientDtmf(const ISipCallPtr& ACall, const std::string& Dtmf);
    void SipClientBye(const ISipCallPtr& ACall);
    void SipClientRegistrationOk(const ISipAccountPtr& AAccount);
    void SipClientRegistrationBye(const ISipAccountPtr& AAccount);
    void SipClientDeviceError(const ISipCallPtr& ACall, const std::string& Text);

    // Accounts page and settings (accountcommands.cpp).
    void LoadAccountInfo();
    void SaveAccountInfo();
    void RegisterActionExecute();
    void AddActionExecute();
    void EditActionExecute();
    void RemoveActionExecute();
    bool SelectedPair(std::string& Server, std::string& User) const;
    bool ListHasPair(const std::string& Server, const std::string& User) const;
    TAccountInfo EditTexts() const;
    void SetEditTexts(const TAccountInfo& Info);
    // Names the accounts whose saved password this user's key cannot open.
    void ReportLostPasswords(const std::vector<std::string>& Lost);
    // When the password of the account in use could not be opened, asks for it with the
    // account dialog; false when the account has no password to go online with.
    bool EnterLostPassword();

    // Audio page (audiocommands.cpp).
    void FillDeviceLists();
    int32_t CaptureDeviceNumber();
    int32_t PlaybackDeviceNumber();
    int32_t RingDeviceNumber();

    void RefreshLines();
    void UpdateLineMemo();
    void StopRing();
    void StartRing();
    void MarkOnline(bool Online);
    void RepaintStatus();
    QString StatusTip() const;
    ISipCallPtr SelectedCall() const { return FLines.SelectedCall(); }
    void DialPending();
    void DropPendingDial(const std::string& Why);
    // Runs a command; an exception it raises is shown to the user.
    void Guarded(const std::function<void()>& Command);
    void ShowError(const std::string& Text);

    std::unique_ptr<TPhoneSettings> FSettings;
    // The stored password of the account in use while this user's key cannot open it: kept
    // in the file as it stands until a new one is entered.
    std::string FUnopenedPassword;
    TPhoneDialogsPtr FDialogs;
    TSipClient FSipClient;

    bool FStarted = false;
    bool FConnected = false;
    std::unique_ptr<TRingThread> FRingThread;
    TPhoneLines FLines;  // the calls, the selected line and the conference
    std::array<QToolButton*, kLineCount> FButtons{};
    std::array<std::string, kLineCount> FDtmf{};    // digits received on each line's call
    std::array<uint8_t, kLineCount> FLineImages{};  // whether each line's button is lit
    ISipRecorderPtr FRecorder;
    std::string FPendingDial;
    std::string FRegistrationFailure;  // why the account in use is not registered, or the client not active
    std::vector<std::pair<ISipCallPtr, std::string>> FDeviceFailures;  // per call, while it lasts
    std::string FAccountServer;  // the server text, with its port, that Account was made from

    TDialFrm* FDialFrm = nullptr;
    TAccountsFrm* FAccountsFrm = nullptr;
    TAudioFrm* FAudioFrm = nullptr;
    QStackedWidget* FPages = nullptr;
    QStatusBar* FStatusBar = nullptr;
    QMenu* FStatusPopupMenu = nullptr;
    QAction* FOnlineMenu = nullptr;
    QAction* FOfflineMenu = nullptr;
    QTimer* FTimer1 = nullptr;
    QSystemTrayIcon* FTray = nullptr;
    QMenu* FTrayMenu = nullptr;
    QAction* FCloseToTrayMenu = nullptr;
    bool FCloseToTray = false;
    bool FQuitting = false;
    TCallNotice* FCallNotice = nullptr;

    QAction* FCallAction = nullptr;
    QAction* FHangUpAction = nullptr;
    QAction* FHoldAction = nullptr;
    QAction* FTransferAction = nullptr;
    QAction* FConferenceAction = nullptr;
    QAction* FRecordAction = nullptr;
    QAction* FRegisterAction = nullptr;
    QAction* FAddAction = nullptr;
    QAction* FEditAction = nullptr;
    QAction* FRemoveAction = nullptr;
};

// The number part of a sip:, sips: or tel: address (scheme, parameters and headers dropped);
// any other text as it stands.
std::string NumberOfAddress(const std::string& Address);

}  // namespace quorel
