// TCallNotice: the desktop notification for a ringing call, with "Answer" and "Reject"
// buttons, through the freedesktop notification service on the session bus. A notice is
// withdrawn when its call stops ringing. When the bus or the service is missing, OnFailed
// hears of it so that the window can fall back to its tray icon's message.
//
// Everything runs on the application's thread; the service's answers and signals come
// through the event loop.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <functional>
#include <vector>

#include "client/sipclient.h"

namespace quorel {

class TCallNotice : public QObject {
    Q_OBJECT
public:
    explicit TCallNotice(const QDBusConnection& ABus, QObject* Parent = nullptr);

    // Shows a notice for the ringing Call from Caller.
    void Show(const ISipCallPtr& Call, const QString& Caller);
    // Withdraws the notice of Call, if it has one.
    void Close(const ISipCallPtr& Call);
    // Withdraws the notices of calls that no longer ring.
    void CloseStale();

    std::function<void(const ISipCallPtr&)> OnAnswer;
    std::function<void(const ISipCallPtr&)> OnReject;
    std::function<void(const ISipCallPtr&, const QString& Caller)> OnFailed;

private slots:
    void ActionInvoked(uint Id, const QString& Key);
    void NotificationClosed(uint Id, uint Reason);

private:
    struct TNotice {
        ISipCallPtr Call;
        uint Id = 0;             // 0 until the service has answered
        bool Withdrawn = false;  // closed before the service answered
    };
    void Answered(const ISipCallPtr& Call, uint Id);
    TNotice* Find(uint Id);

    QDBusConnection FBus;
    std::vector<TNotice> FNotices;
};

}  // namespace quorel
