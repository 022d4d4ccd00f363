// A D-Bus session bus of the test's own: dbus-daemon started for one test and ended with it,
// so that services the phone talks to on the desktop (secret store, notifications) run for
// real without touching the user's session.
#pragma once

#include <QByteArray>
#include <QProcess>

namespace quorel::test {

class TSessionBus {
public:
    TSessionBus()
    {
        FBus.setProgram("dbus-daemon");
        FBus.setArguments({"--session", "--nofork", "--print-address=1"});
        FBus.start();
        if (FBus.waitForStarted(5000) && FBus.waitForReadyRead(5000))
            FAddress = FBus.readLine().trimmed();
    }
    ~TSessionBus()
    {
        FBus.terminate();
        if (!FBus.waitForFinished(3000))
            FBus.kill();
        FBus.waitForFinished(3000);
    }
    TSessionBus(const TSessionBus&) = delete;
    TSessionBus& operator=(const TSessionBus&) = delete;

    // The bus's address; empty when dbus-daemon could not run.
    const QByteArray& Address() const { return FAddress; }

private:
    QProcess FBus;
    QByteArray FAddress;
};

}  // namespace quorel::test
