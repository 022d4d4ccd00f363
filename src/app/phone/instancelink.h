// TInstanceLink: one phone per user and settings file. A second start of the program hands
// the address it was given (a sip:/tel: link, or nothing) to the phone already running
// and ends; the running phone shows its window and dials the address.
//
// The phone of a settings file is the process that holds a lock on a file beside the socket
// (it goes with the process however that ends, so two starts at once cannot both win). The
// two talk over a local socket that only the user can open, in the user's runtime folder
// when the desktop provides one. A request is one line of UTF-8 text; longer lines than any
// address could be are dropped. Everything runs on the application's thread.
#pragma once

#include <QLocalServer>
#include <QString>

#include <functional>

namespace quorel {

class TInstanceLink {
public:
    explicit TInstanceLink(QString AName);
    ~TInstanceLink();
    TInstanceLink(const TInstanceLink&) = delete;
    TInstanceLink& operator=(const TInstanceLink&) = delete;

    // The socket name for the phone that uses the settings file SettingsFile.
    static QString NameFor(const QString& SettingsFile);

    // Hands Address (empty: only show the window) to a running phone; true when one took it.
    bool Forward(const QString& Address, int TimeoutMs = 3000) const;
    // Forward, tried again until TimeoutMs have passed: the phone that holds the lock may
    // not listen yet.
    bool HandOver(const QString& Address, int TimeoutMs = 10000) const;

    // Takes the lock and starts listening, taking over a socket that no phone answers any
    // more; false when another phone holds the lock or the socket cannot be made.
    bool Listen();
    // Whether the last Listen found another phone on this settings file.
    bool HeldElsewhere() const { return FHeldElsewhere; }

    // Each request a later start sends: the address, possibly empty.
    std::function<void(const QString& Address)> OnAddress;

    static constexpr qint64 kMaxRequest = 2048;

private:
    void Accept();

    // The lock; false when another process holds it.
    bool Lock();

    QString FName;
    QLocalServer FServer;
    int FLockFd = -1;
    bool FHeldElsewhere = false;
};

}  // namespace quorel
