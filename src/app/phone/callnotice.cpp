/*
 * Shows one desktop notification per ringing call over D-Bus and maps the service's replies and
 * signals back to calls. Show sends Notify without waiting and records a TNotice whose Id stays 0
 * until the reply arrives. The reply either stores the number or, when the call was withdrawn or
 * stopped ringing meanwhile, closes the notice at once. Close and CloseStale withdraw notices,
 * while ActionInvoked and NotificationClosed find entries by their number. FNotices is the only
 * link between calls and notice numbers.
 */
#include "app/phone/callnotice.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

#include <algorithm>

namespace quorel {
namespace {

const QString kService = "org.freedesktop.Notifications";
const QString kPath = "/org/freedesktop/Notifications";
const QString kInterface = "org.freedesktop.Notifications";

bool StillRinging(const ISipCallPtr& Call)
{
    // An outgoing call in the ringing state does not count.
    return Call->GetState() == csRinging && Call->GetCallType() == ctIncoming;
}

}  // namespace

TCallNotice::TCallNotice(const QDBusConnection& ABus, QObject* Parent) : QObject(Parent), FBus(ABus)
{
    // Without a connection no signal is subscribed, and Show reports failure at once.
    if (FBus.isConnected()) {
        FBus.connect(kService, kPath, kInterface, "ActionInvoked", this, SLOT(ActionInvoked(uint, QString)));
        FBus.connect(kService, kPath, kInterface, "NotificationClosed", this, SLOT(NotificationClosed(uint, uint)));
    }
}

void TCallNotice::Show(const ISipCallPtr& Call, const QString& Caller)
{
    if (!FBus.isConnected()) {
        if (OnFailed)
            OnFailed(Call, Caller);
        return;
    }
    QDBusMessage notify = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
    // A call rings until it is answered or given up: the notice stays until then.
    const QVariantMap hints{
        {"urgency", QVariant::fromValue(uchar(2))}, {"category", "x-quorel.call"}, {"desktop-entry", "quorel-phone"}};
    // The actions alternate key and label, and ActionInvoked compares the keys "answer" and
    // "reject".
    notify << QString("Quorel SIP Phone") << uint(0) << QString("quorel-phone") << QString("Incoming call") << Caller
           << QStringList{"answer", "Answer", "reject", "Reject"} << hints << int(0);
    // The entry is added before the request goes out, so a Close arriving before the reply can
    // mark it Withdrawn.
    FNotices.push_back({Call});
    auto* watcher = new QDBusPendingCallWatcher(FBus.asyncCall(notify), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, Call, Caller] {
        watcher->deleteLater();
        const QDBusPendingReply<uint> reply = *watcher;
        // On error only this call's pending entry is dropped, and the fallback runs only if the
        // call still rings.
        if (reply.isError()) {
            FNotices.erase(std::remove_if(FNotices.begin(), FNotices.end(),
                                          [&](const TNotice& N) { return N.Call == Call && N.Id == 0; }),
                           FNotices.end());
            if (OnFailed && StillRinging(Call))
                OnFailed(Call, Caller);
            return;
        }
        Answered(Call, reply.value());
    });
}

void TCallNotice::Answered(const ISipCallPtr& Call, uint Id)
{
    for (auto it = FNotices.begin(); it != FNotices.end(); ++it) {
        // The reply belongs to the first entry of this call that still waits for its number.
        if (it->Call != Call || it->Id != 0)
            continue;
        // A notice that is no longer wanted is closed with its new number at once instead of being
        // stored.
        if (it->Withdrawn || !StillRinging(Call)) {
            FBus.call(QDBusMessage::createMethodCall(kService, kPath, kInterface, "CloseNotification") << Id,
                      QDBus::NoBlock);
            FNotices.erase(it);
        } else {
            it->Id = Id;
        }
        return;
    }
}

void TCallNotice::Close(const ISipCallPtr& Call)
{
    for (auto it = FNotices.begin(); it != FNotices.end();) {
        if (it->Call != Call) {
            ++it;
        } else if (it->Id == 0) {
            it->Withdrawn = true;  // closed once the service tells its number
            ++it;
        } else {
            FBus.call(QDBusMessage::createMethodCall(kService, kPath, kInterface, "CloseNotification") << it->Id,
                      QDBus::NoBlock);
            it = FNotices.erase(it);
        }
    }
}

void TCallNotice::CloseStale()
{
    std::vector<ISipCallPtr> stale;
    // Calls are collected first because Close erases from FNotices, which would break a loop over
    // it.
    for (const auto& notice : FNotices)
        if (!notice.Withdrawn && !StillRinging(notice.Call))
            stale.push_back(notice.Call);
    for (const auto& call : stale)
        Close(call);
}

TCallNotice::TNotice* TCallNotice::Find(uint Id)
{
    for (auto& notice : FNotices)
        if (notice.Id == Id && Id != 0)
            return &notice;
    return nullptr;
}

void TCallNotice::ActionInvoked(uint Id, const QString& Key)
{
    TNotice* notice = Find(Id);
    if (!notice)
        return;  // another program's notice, or one already withdrawn
    const ISipCallPtr call = notice->Call;
    // The notice is closed before any handler runs; an unknown key only closes it.
    Close(call);
    if (Key == "answer" && OnAnswer)
        OnAnswer(call);
    else if (Key == "reject" && OnReject)
        OnReject(call);
}

// Only the entry is dropped; no handler runs and the call is not touched.
void TCallNotice::NotificationClosed(uint Id, uint)
{
    // Dismissed by the user or the desktop: the call keeps ringing in the window.
    FNotices.erase(std::remove_if(FNotices.begin(), FNotices.end(), [Id](const TNotice& N) { return N.Id == Id; }),
                   FNotices.end());
}

}  // namespace quorel
