/*
 * The phone's main window joins the SIP engine (FSipClient), the call lines (FLines) and the three
 * pages. Each user command is a QAction whose handler runs through Guarded, which turns
 * std::exception into an error box, and is followed by UpdateActions. UpdateActions recomputes
 * enabled states and captions from the selected line's call and the registration state. Engine
 * callbacks put calls on lines, ring, show notices and free lines; OnBye is deferred to the next
 * turn of the event loop. An 800 ms timer routes audio, makes the lamps of live calls blink and
 * refreshes the actions. Registration lives in Account, FConnected and FRegistrationFailure, and
 * FPendingDial holds a link address until registration succeeds or fails.
 */
#include "app/phone/mainform.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QDBusConnection>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <openssl/opensslv.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "app/phone/callnotice.h"
#include "app/phone/frames.h"
#include "app/phone/images.h"
#include "base/text.h"
#include "clips/ringtone.h"
#include "clips/sounds.h"

namespace quorel {
namespace {

// The refresh period, which is also the blink phase: a blinking lamp completes one on-off cycle in
// 1.6 s.
constexpr int kRefreshIntervalMs = 800;
// The minimum width of the status text's rectangle.
constexpr int kStatusPanelWidth = 140;

// The status bar draws its one panel itself: the state image and the account or "Offline".
class TStatusBar : public QStatusBar {
public:
    // The bar keeps no state of its own; on each paint and click it asks the window through these
    // callbacks.
    TStatusBar(QWidget* Parent, std::function<bool()> AConnected, std::function<QString()> AText,
               std::function<void(QPoint)> AClick)
        : QStatusBar(Parent), FConnected(std::move(AConnected)), FText(std::move(AText)), FClick(std::move(AClick))
    {
        setObjectName("StatusBar1");
        setSizeGripEnabled(false);
        setMinimumHeight(22);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        const bool connected = FConnected();
        // The 16-unit image is centred vertically and drawn at the widget's pixel ratio so it
        // stays sharp.
        p.drawPixmap(QPoint(2, (height() - 16) / 2),
                     StatusImage(connected ? siOnline : siOffline, devicePixelRatioF()));
        p.setPen(Qt::black);
        // The text starts at x 20, right of the image. For example, a 300-wide bar gives a
        // 276-wide rectangle, and a narrower bar still gives 140.
        const QRect text(20, 0, std::max(kStatusPanelWidth, width() - 24), height());
        p.drawText(text, Qt::AlignVCenter | Qt::AlignLeft, FText());
    }
    // A press of any mouse button opens the status menu at the global point of the press.
    void mousePressEvent(QMouseEvent* Event) override { FClick(Event->globalPosition().toPoint()); }

private:
    std::function<bool()> FConnected;
    std::function<QString()> FText;
    std::function<void(QPoint)> FClick;
};

QAction* NewAction(QObject* Owner, const char* Name, const char* Text)
{
    auto* action = new QAction(Text, Owner);
    action->setObjectName(Name);
    return action;
}

bool IsDtmfKey(int Key)
{
    // Digits, "*" and "#"; Qt gives keypad keys the same codes.
    return (Key >= Qt::Key_0 && Key <= Qt::Key_9) || Key == Qt::Key_Asterisk || Key == Qt::Key_NumberSign;
}

int32_t TagOfKey(int Key)
{
    if (Key == Qt::Key_Asterisk)
        return 10;
    if (Key == Qt::Key_NumberSign)
        return 11;
    // Valid only after IsDtmfKey: for example, Qt::Key_7 - Qt::Key_0 is 7.
    return Key - Qt::Key_0;
}

}  // namespace

// Strips a leading sips:, sip: or tel:, with the case folded, and cuts at the first ';' or '?'.
// For example, "SIP:100@pbx;transport=udp" gives "100@pbx". Text without a scheme comes back
// unchanged.
std::string NumberOfAddress(const std::string& Address)
{
    std::string s = Address;
    for (const std::string_view scheme : {"sips:", "sip:", "tel:"}) {
        if (StartsWithFolded(s, scheme)) {
            s = s.substr(scheme.size());
            const auto cut = s.find_first_of(";?");
            if (cut != std::string::npos)
                s.resize(cut);
            // Only the first scheme that matches is stripped.
            break;
        }
    }
    return s;
}

// The engine gets its defaults here; the settings read in FormShow can change the local port
// later.
TMainForm::TMainForm(std::unique_ptr<TPhoneSettings> ASettings, TPhoneDialogsPtr ADialogs, QWidget* Parent)
    : QMainWindow(Parent), FSettings(std::move(ASettings)), FDialogs(std::move(ADialogs)), FSipClient(this)
{
    setObjectName("MainForm");
    setWindowTitle("Quorel SIP Phone");
    setWindowIcon(AppIcon());
    FSipClient.setObjectName("SipClient");
    FSipClient.SetLocalPort(kDefaultSipPort);
    FSipClient.SetRtpPortMin(kDefaultRtpPortMin);
    FSipClient.SetRtpPortMax(kDefaultRtpPortMax);
    FSipClient.SetDtmfMethod(dtmfRFC2833);
    FSipClient.SetSilenceThreshold(kDefaultSilenceThreshold);
    FSipClient.SetSilenceTimeout(kDefaultSilenceTimeoutMs);
    FSipClient.SetMaxCalls(kLineCount);  // one call a line: the next caller hears busy, never a ring
    FConnected = false;
    // Actions come first, since BuildWindow binds buttons to them; the engine's callbacks are set
    // after the window they update exists.
    BuildActions();
    BuildWindow();
    ConnectClient();

    FTimer1 = new QTimer(this);
    FTimer1->setObjectName("Timer1");
    FTimer1->setInterval(kRefreshIntervalMs);
    // The timer starts with the window, before it is first shown.
    connect(FTimer1, &QTimer::timeout, this, [this] { TimerTick(); });
    FTimer1->start();
}

TMainForm::~TMainForm()
{
    // The ring thread is stopped and joined before the members it may use are destroyed.
    StopRing();
}

void TMainForm::BuildActions()
{
    FCallAction = NewAction(this, "CallAction", "Call");
    FHangUpAction = NewAction(this, "HangUpAction", "Hang Up");
    FHoldAction = NewAction(this, "HoldAction", "Hold");
    FTransferAction = NewAction(this, "TransferAction", "Transfer");
    FConferenceAction = NewAction(this, "ConferenceAction", "Conference");
    FRecordAction = NewAction(this, "RecordAction", "Record");
    FRegisterAction = NewAction(this, "RegisterAction", "Select");
    FAddAction = NewAction(this, "AddAction", "Add...");
    FEditAction = NewAction(this, "EditAction", "Edit...");
    FRemoveAction = NewAction(this, "RemoveAction", "Remove");
    // Each action is paired with the member function it runs.
    const std::pair<QAction*, void (TMainForm::*)()> handlers[] = {
        {FCallAction, &TMainForm::CallActionExecute},
        {FHangUpAction, &TMainForm::HangUpActionExecute},
        {FHoldAction, &TMainForm::HoldActionExecute},
        {FTransferAction, &TMainForm::TransferActionExecute},
        {FConferenceAction, &TMainForm::ConferenceActionExecute},
        {FRecordAction, &TMainForm::RecordActionExecute},
        {FRegisterAction, &TMainForm::RegisterActionExecute},
        {FAddAction, &TMainForm::AddActionExecute},
        {FEditAction, &TMainForm::EditActionExecute},
        {FRemoveAction, &TMainForm::RemoveActionExecute},
    };
    for (const auto& [action, handler] : handlers)
        connect(action, &QAction::triggered, this, [this, handler = handler] {
            // Guarded swallows the exception after showing it, so UpdateActions runs after a
            // failed command too.
            Guarded([this, handler] { (this->*handler)(); });
            UpdateActions();
        });
}

void TMainForm::BuildWindow()
{
    auto* central = new QWidget(this);
    auto* top = new QHBoxLayout;
    top->setSpacing(2);
    // Page buttons go into the top row in order; About comes after the stretch, at the right end.
    auto pageButton = [&](const char* Name, const char* Hint, TPageIcon Icon) {
        auto* b = new QToolButton(central);
        b->setObjectName(Name);
        b->setToolTip(Hint);
        b->setIcon(PageIcon(Icon));
        b->setIconSize(QSize(24, 24));
        b->setAutoRaise(true);
        top->addWidget(b);
        return b;
    };
    auto* dialBtn = pageButton("ActivateDialpadFrameBtn", "Dial pad", piDialPad);
    auto* accountsBtn = pageButton("ActivateAccountsFrameBtn", "SIP Accounts", piAccounts);
    auto* audioBtn = pageButton("ActivateAudioFrameBtn", "Audio Settings", piAudio);
    top->addStretch();
    auto* aboutBtn = pageButton("AboutBtn", "About...", piAbout);

    FPages = new QStackedWidget(central);
    FDialFrm = new TDialFrm(FPages);
    FAccountsFrm = new TAccountsFrm(FPages);
    FAudioFrm = new TAudioFrm(FPages);
    FPages->addWidget(FDialFrm);
    FPages->addWidget(FAccountsFrm);
    FPages->addWidget(FAudioFrm);
    // The dial pad is the first page shown.
    FPages->setCurrentWidget(FDialFrm);

    auto* all = new QVBoxLayout(central);
    all->setContentsMargins(4, 4, 4, 0);
    all->setSpacing(2);
    all->addLayout(top);
    all->addWidget(FPages);
    setCentralWidget(central);

    connect(dialBtn, &QToolButton::clicked, this, [this] { ShowPage(FDialFrm); });
    connect(accountsBtn, &QToolButton::clicked, this, [this] { ShowPage(FAccountsFrm); });
    connect(audioBtn, &QToolButton::clicked, this, [this] { ShowPage(FAudioFrm); });
    connect(aboutBtn, &QToolButton::clicked, this, [this] { AboutBtnClick(); });

    // Status bar and its menu.
    FStatusPopupMenu = new QMenu(this);
    FStatusPopupMenu->setObjectName("StatusPopupMenu");
    // The group makes Online and Offline exclusive.
    auto* group = new QActionGroup(FStatusPopupMenu);
    FOnlineMenu = FStatusPopupMenu->addAction("Online");
    FOnlineMenu->setObjectName("OnlineMenu");
    FOfflineMenu = FStatusPopupMenu->addAction("Offline");
    FOfflineMenu->setObjectName("OfflineMenu");
    for (QAction* item : {FOnlineMenu, FOfflineMenu}) {
        item->setCheckable(true);
        group->addAction(item);
    }
    // The window starts offline; registration events check Online later.
    FOfflineMenu->setChecked(true);
    connect(FOnlineMenu, &QAction::triggered, this, [this] {
        // The registration event marks the item, not the command.
        MarkOnline(FConnected);
        Guarded([this] { OnlineMenuClick(); });
        UpdateActions();
    });
    connect(FOfflineMenu, &QAction::triggered, this, [this] {
        MarkOnline(FConnected);
        Guarded([this] { OfflineMenuClick(); });
        UpdateActions();
    });
    // The callbacks read the window's state each time the bar paints or is clicked.
    FStatusBar = new TStatusBar(
        this, [this] { return FConnected; }, [this] { return GetStatusText(); },
        [this](QPoint At) { FStatusPopupMenu->popup(At); });
    setStatusBar(FStatusBar);

    // Dial pad.
    BindButton(FDialFrm->CallBtn, FCallAction);
    BindButton(FDialFrm->HangUpBtn, FHangUpAction);
    BindButton(FDialFrm->HoldBtn, FHoldAction);
    BindButton(FDialFrm->ConferenceBtn, FConferenceAction);
    BindButton(FDialFrm->RecordBtn, FRecordAction);
    // The transfer button keeps its own caption.
    connect(FTransferAction, &QAction::changed, FDialFrm->TransferBtn,
            [this] { FDialFrm->TransferBtn->setEnabled(FTransferAction->isEnabled()); });
    // Clicks reach the action as on the bound buttons.
    connect(FDialFrm->TransferBtn, &QPushButton::clicked, FTransferAction, &QAction::trigger);
    for (QPushButton* key : FDialFrm->KeyBtns) {
        // The tag set by TDialFrm decides which key KeyBtnClick gets.
        const int32_t tag = key->property("tag").toInt();
        connect(key, &QPushButton::clicked, this, [this, tag] { Guarded([this, tag] { KeyBtnClick(tag); }); });
    }
    // FButtons keeps the frame's line buttons for RefreshLines and FormShow.
    for (size_t i = 0; i < FButtons.size(); ++i) {
        FButtons[i] = FDialFrm->LineBtns[i];
        const int32_t tag = FButtons[i]->property("tag").toInt();
        connect(FButtons[i], &QToolButton::clicked, this, [this, tag] { LineBtnClick(tag); });
    }
    connect(FDialFrm->PhoneEdit, &QLineEdit::returnPressed, this, [this] {
        // Enabled states are brought up to date first, so the choice to call rests on the current
        // call and registration.
        UpdateActions();
        if (FCallAction->isEnabled())
            FCallAction->trigger();
    });
    // eventFilter then sees the number field's keys before the field does.
    FDialFrm->PhoneEdit->installEventFilter(this);

    // Accounts page.
    BindButton(FAccountsFrm->RegisterBtn, FRegisterAction);
    BindButton(FAccountsFrm->AddBtn, FAddAction);
    BindButton(FAccountsFrm->EditBtn, FEditAction);
    BindButton(FAccountsFrm->RemoveBtn, FRemoveAction);
    // A change of selection updates Select, Edit and Remove.
    connect(FAccountsFrm->AccountList, &QTreeWidget::itemSelectionChanged, this, [this] { UpdateActions(); });

    // The window takes the fixed size of its layout's hint, at least 340 wide.
    setFixedSize(sizeHint().expandedTo(QSize(340, 0)));

    // The tray question is asked only here. Without a tray, FTray is not made, and the uses of it
    // elsewhere are skipped.
    if (FDialogs->HasTray())
        BuildTray();
    // The call notice is made once here and can be replaced later by another call with another
    // bus.
    UseNotificationBus(QDBusConnection::sessionBus());
}

void TMainForm::BuildTray()
{
    // The offline disc is drawn at ratio 2, giving a 32-pixel tray image.
    FTray = new QSystemTrayIcon(QIcon(StatusImage(siOffline, 2.0)), this);
    FTray->setObjectName("TrayIcon");
    FTray->setToolTip("Quorel SIP Phone: Offline");
    FTrayMenu = new QMenu(this);
    FTrayMenu->setObjectName("TrayMenu");
    QAction* show = FTrayMenu->addAction("Show Quorel SIP Phone");
    show->setObjectName("ShowWindowMenu");
    connect(show, &QAction::triggered, this, [this] { ShowWindow(); });
    FTrayMenu->addSeparator();
    // The status menu's own actions, so a check made in either menu shows in both.
    FTrayMenu->addAction(FOnlineMenu);
    FTrayMenu->addAction(FOfflineMenu);
    FTrayMenu->addSeparator();
    FCloseToTrayMenu = FTrayMenu->addAction("Keep Running in the Tray When Closed");
    FCloseToTrayMenu->setObjectName("CloseToTrayMenu");
    FCloseToTrayMenu->setCheckable(true);
    // FormShow's setChecked from the settings reaches SetCloseToTray here too.
    connect(FCloseToTrayMenu, &QAction::toggled, this, [this](bool On) { SetCloseToTray(On); });
    QAction* quit = FTrayMenu->addAction("Quit");
    quit->setObjectName("QuitMenu");
    connect(quit, &QAction::triggered, this, [this] {
        // FQuitting makes closeEvent close the window even with close-to-tray on.
        FQuitting = true;
        close();
    });
    FTray->setContextMenu(FTrayMenu);
    connect(FTray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason Reason) {
        // A single or double click restores the window; the context menu comes on the other click.
        if (Reason == QSystemTrayIcon::Trigger || Reason == QSystemTrayIcon::DoubleClick)
            ShowWindow();
    });
    connect(FTray, &QSystemTrayIcon::messageClicked, this, [this] { ShowWindow(); });
    FTray->show();
}

void TMainForm::ShowWindow()
{
    // showNormal also undoes a hide or a minimise.
    showNormal();
    raise();
    activateWindow();
}

void TMainForm::SetCloseToTray(bool Value)
{
    // An unchanged value is not written again.
    if (Value == FCloseToTray)
        return;
    FCloseToTray = Value;
    // The option is written at once, not at close.
    Guarded([this] { FSettings->Ini().WriteInteger("OPTIONS", "CloseToTray", FCloseToTray ? 1 : 0); });
}

void TMainForm::UseNotificationBus(const QDBusConnection& Bus)
{
    // Any earlier notice is replaced; deleting a null pointer the first time does nothing.
    delete FCallNotice;
    FCallNotice = new TCallNotice(Bus, this);
    FCallNotice->OnAnswer = [this](const ISipCallPtr& Call) { NoticeAnswer(Call); };
    FCallNotice->OnReject = [this](const ISipCallPtr& Call) { NoticeReject(Call); };
    // Without a notification service the tray icon tells of the call, if there is one.
    FCallNotice->OnFailed = [this](const ISipCallPtr&, const QString& Caller) {
        if (FTray)
            FTray->showMessage("Incoming call", Caller, QSystemTrayIcon::Information, 10000);
    };
}

void TMainForm::NoticeAnswer(const ISipCallPtr& Call)
{
    const int32_t line = FLines.LineOf(Call);
    // A notice answered after the call stopped ringing or lost its line does nothing.
    if (line == 0 || Call->GetState() != csRinging)
        return;
    // The answered call gets the audio, as if its line had been chosen first.
    ShowWindow();
    FLines.Select(line);
    RefreshLines();
    // CallActionExecute answers the selected call, which is this one now.
    Guarded([this] { CallActionExecute(); });
    UpdateActions();
}

void TMainForm::NoticeReject(const ISipCallPtr& Call)
{
    if (FLines.LineOf(Call) == 0 || Call->GetState() != csRinging)
        return;
    StopRing();
    Guarded([this, &Call] { FSipClient.SendBusy(Call); });
    UpdateActions();
}

void TMainForm::ConnectClient()
{
    // OnBye comes under the call's lock; the window's work (the ring thread's join, other
    // calls' audio switches) waits until the handler has returned.
    FSipClient.OnInvite = [this](QObject*, const ISipCallPtr& C) { Guarded([&] { SipClientInvite(C); }); };
    FSipClient.OnInviteOk = [this](QObject*, const ISipCallPtr& C) { SipClientInviteOk(C); };
    FSipClient.OnDtmf = [this](QObject*, const ISipCallPtr& C, const std::string& D) { SipClientDtmf(C, D); };
    FSipClient.OnBye = [this](QObject*, const ISipCallPtr& C) {
        // The call is captured by value, so it stays valid until the deferred handler runs on the
        // window's thread.
        QTimer::singleShot(0, this, [this, C] { SipClientBye(C); });
    };
    FSipClient.OnRegistrationOk = [this](QObject*, const ISipAccountPtr& A) { SipClientRegistrationOk(A); };
    FSipClient.OnRegistrationBye = [this](QObject*, const ISipAccountPtr& A) { SipClientRegistrationBye(A); };
    FSipClient.OnDeviceError = [this](QObject*, const ISipCallPtr& C, const std::string& T) {
        SipClientDeviceError(C, T);
    };
    // Engine exceptions are shown as an error box.
    FSipClient.OnException = [this](QObject*, const std::string& Message) { ShowError(Message); };
}

void TMainForm::showEvent(QShowEvent* Event)
{
    QMainWindow::showEvent(Event);
    // Settings are read only on the first show; bringing the window back from the tray does not
    // read them again.
    if (!FStarted) {
        FStarted = true;
        FormShow();
    }
}

void TMainForm::FormShow()
{
    FLines.Select(1);
    FButtons[0]->setChecked(true);
    RefreshLines();
    FRingThread.reset();
    auto& ini = FSettings->Ini();
    // The stored number falls back to whatever the field already holds.
    FDialFrm->PhoneEdit->setText(
        QString::fromStdString(ini.ReadString("CALL", "Phone", FDialFrm->PhoneEdit->text().toStdString())));
    // The port from the settings, defaulting to the one set in the constructor.
    FSipClient.SetLocalPort(ini.ReadInteger("SIP", "LocalPort", FSipClient.GetLocalPort()));
    if (FCloseToTrayMenu)
        FCloseToTrayMenu->setChecked(ini.ReadInteger("OPTIONS", "CloseToTray", 0) != 0);
    FillDeviceLists();
    LoadAccountInfo();
    // A failed Activate throws past the auto-online step, and the error is shown. Going online on
    // its own needs a server, a user and a password that EnterLostPassword accepts.
    Guarded([this] {
        Activate();
        if (!ServerEditText.empty() && !UserEditText.empty() && EnterLostPassword())
            OnlineMenuClick();
    });
    UpdateActions();
}

void TMainForm::closeEvent(QCloseEvent* Event)
{
    // The settings are saved on every close, including a hide to the tray.
    Guarded([this] {
        FSettings->Ini().WriteString("CALL", "Phone", FDialFrm->PhoneEdit->text().toStdString());
        SaveAccountInfo();
    });
    // The window hides only when there is a tray, the option is on and Quit was not chosen.
    if (FTray && FCloseToTray && !FQuitting) {
        // The phone stays registered and keeps ringing; the tray icon brings the window back.
        hide();
        Event->ignore();
        return;
    }
    // The ring stops before the window accepts the close.
    StopRing();
    Event->accept();
}

void TMainForm::Guarded(const std::function<void()>& Command)
{
    // Only std::exception is caught; anything else passes on to the caller.
    try {
        Command();
    } catch (const std::exception& e) {
        ShowError(e.what());
    }
}

void TMainForm::ShowError(const std::string& Text)
{
    FDialogs->Message(this, QMessageBox::Critical, "Error", QString::fromStdString(Text));
}

// --- Registration ---------------------------------------------------------------------

void TMainForm::Activate()
{
    try {
        FSipClient.SetActive(true);
    } catch (const std::exception& e) {
        // Stays inactive; the next "Online" tries again.
        FRegistrationFailure = e.what();
        RepaintStatus();
        // Rethrown so the caller's Guarded shows the error and FormShow does not try to go online.
        throw;
    }
}

void TMainForm::OnlineMenuClick()
{
    // The engine is started the first time it is needed.
    if (!FSipClient.GetActive())
        Activate();
    // The old account is unregistered before the new one is added; FConnected stays false until
    // the new account's OnRegistrationOk.
    RetireAccount();
    FRegistrationFailure.clear();
    Account = FSipClient.AddAccount(ServerEditText, UserEditText, PasswordEditText, ProxyEditText, STUNEditText);
    // The server text as entered, port included, for UpdateActions to compare with the selected
    // row.
    FAccountServer = ServerEditText;
    Account->SetExpires(kRegistrationExpires);
    FSipClient.RegisterAccount(Account);
    RepaintStatus();
}

void TMainForm::OfflineMenuClick()
{
    FRegistrationFailure.clear();
    if (FSipClient.GetActive())
        RetireAccount();
    // A link waiting for registration is dropped, with a message saying why.
    DropPendingDial("the phone is offline");
    RepaintStatus();
    // The mark moves to Offline even when the engine was never started.
    MarkOnline(false);
    UpdateActions();
}

void TMainForm::RetireAccount()
{
    if (!Account)
        return;
    // Let go first: the reports of an account the window no longer follows change nothing,
    // and the un-REGISTER ends the engine's retries of it.
    const ISipAccountPtr old = std::move(Account);
    Account.reset();
    FConnected = false;
    // The account is unregistered through the local copy, since Account is already empty.
    FSipClient.UnRegisterAccount(old);
}

void TMainForm::MarkOnline(bool Online)
{
    (Online ? FOnlineMenu : FOfflineMenu)->setChecked(true);
}

QString TMainForm::GetStatusText() const
{
    std::string text = "Offline";
    if (FConnected && Account)
        text = "sip:" + Account->GetUser() + "@" + Account->GetServer();
    else if (!FRegistrationFailure.empty())
        text += ": " + FRegistrationFailure;
    for (const auto& failure : FDeviceFailures)
        text += " - " + failure.second;
    return QString::fromStdString(text);
}

QString TMainForm::StatusTip() const
{
    std::string tip;
    // The tip tells apart registered, failed (with the account that keeps retrying, if any),
    // registering and offline.
    if (FConnected && Account)
        tip = "Registered as sip:" + Account->GetUser() + "@" + Account->GetServer();
    else if (!FRegistrationFailure.empty())
        tip = Account ? "sip:" + Account->GetUser() + "@" + Account->GetServer() +
                            " is not registered (tried again later): " + FRegistrationFailure
                      : FRegistrationFailure;
    else
        tip = Account ? "Registering sip:" + Account->GetUser() + "@" + Account->GetServer() : "Offline";
    for (const auto& failure : FDeviceFailures)
        tip += "\n" + failure.second;
    return QString::fromStdString(tip);
}

void TMainForm::RepaintStatus()
{
    FStatusBar->update();
    FStatusBar->setToolTip(StatusTip());
    if (FTray) {
        FTray->setToolTip("Quorel SIP Phone: " + GetStatusText());
        // The tray shows the program's icon while registered and the offline disc otherwise.
        FTray->setIcon(FConnected ? AppIcon() : QIcon(StatusImage(siOffline, 2.0)));
    }
}

void TMainForm::SipClientRegistrationOk(const ISipAccountPtr& AAccount)
{
    // A retired account's late answer does not make the window online.
    if (!AAccount || AAccount != Account)
        return;
    FConnected = true;
    FRegistrationFailure.clear();
    RepaintStatus();
    MarkOnline(true);
    UpdateActions();
    // Dials a link that was waiting for this registration.
    DialPending();
}

void TMainForm::SipClientRegistrationBye(const ISipAccountPtr& AAccount)
{
    if (!AAccount || AAccount != Account)
        return;
    // The account in use failed or was lost. The window keeps it: the engine tries it again,
    // and its OnRegistrationOk brings the window back online with it.
    FConnected = false;
    // The account's own failure text, or a general one when it gives none.
    FRegistrationFailure = AAccount->GetFailure();
    if (FRegistrationFailure.empty())
        FRegistrationFailure = "registration lost";
    RepaintStatus();
    MarkOnline(false);
    UpdateActions();
    // A waiting link is dropped instead of waiting for the engine's retry.
    DropPendingDial("not registered: " + FRegistrationFailure);
}

// --- Pages ----------------------------------------------------------------------------

void TMainForm::ShowPage(QWidget* Page)
{
    FPages->setCurrentWidget(Page);
}

void TMainForm::AboutBtnClick()
{
    // qVersion is the Qt in use at run time; the OpenSSL text comes from the headers the program
    // was built with.
    const QString text = QString(
                             "<b>Quorel SIP Phone</b> %1<br><br>"
                             "A SIP softphone for voice calls over UDP: six lines, hold, blind transfer, "
                             "DTMF, conference and call recording.<br><br>"
                             "Built with: Qt %2, %3, QtKeychain, PortAudio, libgsm (GSM 06.10), "
                             "Speex, libsoxr, eSpeak NG.")
                             .arg(QApplication::applicationVersion(), qVersion(), OPENSSL_VERSION_TEXT);
    FDialogs->About(this, text);
}

// --- Lines ----------------------------------------------------------------------------

void TMainForm::LineBtnClick(int32_t Tag)
{
    // RefreshLines routes the audio to the newly selected line.
    FLines.Select(Tag);
    RefreshLines();
    UpdateActions();
}

void TMainForm::TimerTick()
{
    // Each tick closes notices that are out of date, routes audio and redraws the lamps, and then
    // refreshes the actions.
    FCallNotice->CloseStale();
    RefreshLines();
    UpdateActions();
}

void TMainForm::RefreshLines()
{
    // Audio is routed before the lamps are drawn, each refresh.
    FLines.RouteAudio();
    for (size_t i = 0; i < FButtons.size(); ++i) {
        const bool selected = int32_t(i + 1) == FLines.GetSelected();
        const ISipCallPtr call = FLines.GetCall(int32_t(i + 1));
        FButtons[i]->setChecked(selected);
        const TCallState state = call ? call->GetState() : csInactive;
        uint8_t lit = 0;
        if (selected && call && state == csActive)
            lit = 1;
        else if (call && state != csInactive)
            lit = FLineImages[i] ? 0 : 1;  // blinks, one phase per refresh
        // The icon is replaced only when the lamp changes, or when the button has none yet.
        const bool changed = lit != FLineImages[i] || FButtons[i]->icon().isNull();
        FLineImages[i] = lit;
        if (changed)
            FButtons[i]->setIcon(QIcon(StatusImage(lit ? siLineLit : siLineIdle)));
    }
    UpdateLineMemo();
}

void TMainForm::UpdateLineMemo()
{
    const int32_t line = FLines.GetSelected();
    std::string text = "Line " + std::to_string(line);
    if (const ISipCallPtr call = SelectedCall()) {
        text += call->GetCallType() == ctIncoming ? " Incoming" : " Outgoing";
        text += "\n" + call->GetRemoteUser();
    }
    if (!FDtmf[size_t(line - 1)].empty())
        text += "\nDTMF detected: " + FDtmf[size_t(line - 1)];
    const QString shown = QString::fromStdString(text);
    // The text is set only when it changes, so a timer tick does not reset the display.
    if (FDialFrm->LineMemo->toPlainText() != shown)
        FDialFrm->LineMemo->setPlainText(shown);
}

// --- Ring -----------------------------------------------------------------------------

void TMainForm::StopRing()
{
    // FRingThread is already empty while the old thread is joined.
    std::unique_ptr<TRingThread> ring = std::move(FRingThread);
    ring.reset();  // stops the sound and waits for the ring thread
}

void TMainForm::StartRing()
{
    // One ring at a time: any earlier ring stops first.
    StopRing();
    FRingThread = std::make_unique<TRingThread>(kRingSound, RingDeviceNumber());
}

std::optional<int32_t> TMainForm::GetRingDevice() const
{
    // No ring means no device.
    if (!FRingThread)
        return std::nullopt;
    return FRingThread->GetId();
}

// --- Actions --------------------------------------------------------------------------

void TMainForm::UpdateActions()
{
    // Every state below follows the selected line's call.
    const ISipCallPtr call = SelectedCall();
    const TCallState state = call ? call->GetState() : csInactive;
    const bool incoming = call && call->GetCallType() == ctIncoming;

    // A ringing call can be answered whatever the registration does now.
    FCallAction->setEnabled((FConnected && Account && !call) || (call && state == csRinging && incoming));
    // A call that waits for its transfer's outcome is up too: hanging up ends it with a BYE.
    FHangUpAction->setEnabled(IsLive(state));
    // Hold needs an established call; its caption follows active or held.
    FHoldAction->setEnabled(IsEstablished(state));
    if (call && state == csActive)
        FHoldAction->setText("Hold");
    else if (call && state == csHold)
        FHoldAction->setText("Unhold");
    FTransferAction->setEnabled(call && state == csActive);
    // While a conference runs, the button stops it.
    if (FLines.GetConference()) {
        FConferenceAction->setText("Stop Conf.");
        FConferenceAction->setEnabled(true);
    } else {
        FConferenceAction->setText("Conference");
        // Starting a conference needs at least two active calls.
        FConferenceAction->setEnabled(FLines.ActiveCount() >= 2);
    }
    // Record stays enabled while a recorder exists, so the audio can still be saved after the call
    // ended.
    FRecordAction->setEnabled(FRecorder || IsLive(state));
    const QString recordText = FRecorder ? "Save Audio File" : "Record";
    if (FRecordAction->text() != recordText)
        FRecordAction->setText(recordText);

    std::string server, user;
    const bool selected = SelectedPair(server, user);
    // The account keeps its server without the port; the text it was made from has it.
    FRegisterAction->setEnabled(selected && (!Account || server != FAccountServer || user != Account->GetUser()));
    // Edit and Remove need a non-empty list and a selected row.
    const bool listed = FAccountsFrm->AccountList->topLevelItemCount() > 0;
    FEditAction->setEnabled(listed && selected);
    FRemoveAction->setEnabled(listed && selected);
}

void TMainForm::KeyBtnClick(int32_t Tag)
{
    const ISipCallPtr call = SelectedCall();
    // During an active call a key sends DTMF; otherwise it is added to the number, so 5 after "12"
    // gives "125".
    if (call && call->GetState() == csActive)
        FSipClient.SendDtmf(call, KeyText(Tag));
    else
        FDialFrm->PhoneEdit->setText(FDialFrm->PhoneEdit->text() + QString::fromStdString(KeyText(Tag)));
}

void TMainForm::CallActionExecute()
{
    // Any ring stops first, whether answering or dialling.
    StopRing();
    const ISipCallPtr call = SelectedCall();
    // A new call needs a registered account; answering a ringing call does not.
    if (!call && (!Account || !FConnected))
        return;
    const int32_t in = CaptureDeviceNumber();
    const int32_t out = PlaybackDeviceNumber();
    if (!call) {
        const std::string number = NumberOfAddress(FDialFrm->PhoneEdit->text().trimmed().toStdString());
        // The new call takes the selected line, dialling the number without its scheme.
        FLines.Put(FLines.GetSelected(), FSipClient.AddCall(Account, number, uint32_t(in), uint32_t(out)));
        RefreshLines();
    } else if (call->GetState() == csRinging) {
        call->SetAudioInDeviceID(in);
        call->SetAudioOutDeviceID(out);
        FSipClient.AnswerCall(call);
    }
}

void TMainForm::HangUpActionExecute()
{
    StopRing();
    const ISipCallPtr call = SelectedCall();
    if (!call)
        return;
    // The button is disabled directly; it follows the action again on the action's next change
    // signal.
    FDialFrm->HangUpBtn->setEnabled(false);
    // A ringing incoming call is refused with busy; any other call is ended.
    if (call->GetState() == csRinging && call->GetCallType() == ctIncoming)
        FSipClient.SendBusy(call);
    else
        FSipClient.EndCall(call);
}

void TMainForm::HoldActionExecute()
{
    const ISipCallPtr call = SelectedCall();
    if (!call)
        return;
    // Hold and unhold toggle; other states do nothing.
    if (call->GetState() == csActive)
        FSipClient.HoldCall(call);
    else if (call->GetState() == csHold)
        FSipClient.UnHoldCall(call);
}

void TMainForm::TransferActionExecute()
{
    const ISipCallPtr call = SelectedCall();
    if (!call)
        return;
    const QString target = FDialFrm->TransferEdit->text().trimmed();
    // An empty target shows an error and puts the focus in the field.
    if (target.isEmpty()) {
        FDialogs->Message(this, QMessageBox::Critical, "Call Transfer",
                          "Please enter the phone number you want to transfer the call to.");
        FDialFrm->TransferEdit->setFocus();
        return;
    }
    // Only an active call is transferred, to the target without its scheme.
    if (call->GetState() == csActive)
        FSipClient.TransferCall(call, NumberOfAddress(target.toStdString()));
}

void TMainForm::ConferenceActionExecute()
{
    // Calls that become active later are not added.
    if (FLines.GetConference()) {
        FLines.StopConference();
    } else {
        // Only the calls active at this moment are joined.
        FLines.StartConference(FSipClient.CreateConference());
        FLines.JoinActive();
    }
    RefreshLines();
}

void TMainForm::RecordActionExecute()
{
    if (FRecorder) {
        // The recorder is taken out of FRecorder before anything can fail.
        ISipRecorderPtr recorder = std::move(FRecorder);
        FRecorder.reset();
        // Recording stops here, not when the call ends: a call left holding the recorder
        // would fill it with audio nobody can save any more.
        for (int32_t line = 1; line <= kLineCount; ++line)
            if (const ISipCallPtr call = FLines.GetCall(line); call && call->GetRecorder() == recorder)
                call->SetRecorder(nullptr);
        // The file is asked for after the calls are detached, so nothing is added while the dialog
        // is open.
        const QString file = FDialogs->SaveFileName(this);
        if (file.isEmpty()) {
            // Cancelled: the recording goes only when the user says so.
            if (!FDialogs->Confirm(this, "Save Audio File",
                                   "The recording has not been saved. Do you want to discard it?"))
                FRecorder = std::move(recorder);
            return;
        }
        try {
            recorder->SaveToFile(file.toStdString());
        } catch (...) {
            // Kept for another try under another name; the error is shown.
            FRecorder = std::move(recorder);
            // Rethrown so Guarded shows the error.
            throw;
        }
        return;
    }
    // The new recorder is attached only to the selected call; with no call selected, it waits
    // unattached.
    FRecorder = FSipClient.CreateRecorder();
    if (const ISipCallPtr call = SelectedCall())
        call->SetRecorder(FRecorder);
}

// --- Client events --------------------------------------------------------------------

void TMainForm::SipClientInvite(const ISipCallPtr& ACall)
{
    // A line whose call has ended is free, though its OnBye is handled a turn later.
    const int32_t line = FLines.FreeLine(TPhoneLines::TFree::EmptyOrEnded);
    // With no free line, the caller gets busy.
    if (line == 0) {
        FSipClient.SendBusy(ACall);
        return;
    }
    FLines.Put(line, ACall);
    StartRing();
    // The notice is shown only when the window is hidden, minimised or not active.
    if (!isVisible() || isMinimized() || !isActiveWindow())
        FCallNotice->Show(ACall, QString::fromStdString(ACall->GetRemoteUser()));
    RefreshLines();
    UpdateActions();
}

void TMainForm::SipClientInviteOk(const ISipCallPtr& Call)
{
    StopRing();
    FCallNotice->Close(Call);
    UpdateActions();
}

void TMainForm::SipClientDtmf(const ISipCallPtr& ACall, const std::string& Dtmf)
{
    const int32_t line = FLines.LineOf(ACall);
    // DTMF is shown only for active calls on a line, and gathered per line until the call ends.
    if (line == 0 || ACall->GetState() != csActive)
        return;
    FDtmf[size_t(line - 1)] += Dtmf;
    UpdateLineMemo();
}

void TMainForm::SipClientDeviceError(const ISipCallPtr& ACall, const std::string& Text)
{
    const int32_t line = FLines.LineOf(ACall);
    if (line == 0)
        return;
    // Failures are kept with their call, so SipClientBye can remove them.
    FDeviceFailures.emplace_back(ACall, "Line " + std::to_string(line) + ": " + Text);
    RepaintStatus();
}

void TMainForm::SipClientBye(const ISipCallPtr& ACall)
{
    // A caller that took the line of this call meanwhile goes on ringing.
    bool othersRing = false;
    // Checks for a ringing call on any line other than the ending one.
    for (int32_t line = 1; line <= kLineCount; ++line)
        othersRing = othersRing || (FLines.IsRinging(line) && FLines.GetCall(line) != ACall);
    if (!othersRing)
        StopRing();
    FCallNotice->Close(ACall);
    // erase_if returns how many entries went; the status is redrawn only when some did.
    if (std::erase_if(FDeviceFailures, [&](const auto& Failure) { return Failure.first == ACall; }) > 0)
        RepaintStatus();
    // Free returns the line it freed, or 0, and that line's DTMF text is cleared.
    if (const int32_t line = FLines.Free(ACall))
        FDtmf[size_t(line - 1)].clear();
    RefreshLines();
    UpdateActions();
}

// --- Keyboard and links ---------------------------------------------------------------

void TMainForm::keyPressEvent(QKeyEvent* Event)
{
    const int key = Event->key();
    // DTMF keys go to KeyBtnClick: tones during an active call, digits otherwise.
    if (IsDtmfKey(key)) {
        Guarded([this, key] { KeyBtnClick(TagOfKey(key)); });
        UpdateActions();
        return;
    }
    // Enter calls or answers only when the refreshed Call action allows it.
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        UpdateActions();
        if (FCallAction->isEnabled())
            FCallAction->trigger();
        return;
    }
    // Escape hangs up only when the refreshed Hang Up action allows it.
    if (key == Qt::Key_Escape) {
        UpdateActions();
        if (FHangUpAction->isEnabled())
            FHangUpAction->trigger();
        return;
    }
    QMainWindow::keyPressEvent(Event);
}

bool TMainForm::eventFilter(QObject* Watched, QEvent* Event)
{
    // In the number field the keys type the number, except during an active call: then
    // they are DTMF, and Escape hangs up wherever the focus is.
    if (Watched == FDialFrm->PhoneEdit && Event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(Event);
        const ISipCallPtr call = SelectedCall();
        // In the number field, digits outside an active call are typed normally; Escape always
        // goes to keyPressEvent.
        if ((IsDtmfKey(key->key()) && call && call->GetState() == csActive) || key->key() == Qt::Key_Escape) {
            keyPressEvent(key);
            return true;
        }
    }
    return QMainWindow::eventFilter(Watched, Event);
}

void TMainForm::Dial(const std::string& Address)
{
    // The field shows the number without its scheme; the full address is kept for dialling.
    FDialFrm->PhoneEdit->setText(QString::fromStdString(NumberOfAddress(Address)));
    FPendingDial = Address;
    // Dials now when registered. It drops the address at once when there is no account or a
    // failure is known; otherwise it waits.
    if (FConnected)
        DialPending();
    else if (!Account)
        DropPendingDial(FRegistrationFailure.empty() ? "no account is online" : FRegistrationFailure);
    else if (!FRegistrationFailure.empty())
        DropPendingDial("not registered: " + FRegistrationFailure);
    // Otherwise the account is registering: its OnRegistrationOk dials, its failure drops it.
}

void TMainForm::DialPending()
{
    if (FPendingDial.empty())
        return;
    UpdateActions();
    // A busy selected line drops the link instead of replacing the call on it.
    if (SelectedCall()) {
        DropPendingDial("line " + std::to_string(FLines.GetSelected()) + " is in use");
        return;
    }
    // The address is cleared before the call starts, so DialPending cannot dial it twice.
    const std::string address = std::exchange(FPendingDial, {});
    FDialFrm->PhoneEdit->setText(QString::fromStdString(NumberOfAddress(address)));
    // The action runs CallActionExecute through Guarded, then UpdateActions.
    FCallAction->trigger();
}

void TMainForm::DropPendingDial(const std::string& Why)
{
    if (FPendingDial.empty())
        return;
    // The address is cleared before the message box, which runs its own event loop.
    const std::string address = std::exchange(FPendingDial, {});
    FDialogs->Message(this, QMessageBox::Warning, "Call",
                      QString::fromStdString(address + " was not dialled: " + Why + "."));
}

}  // namespace quorel
