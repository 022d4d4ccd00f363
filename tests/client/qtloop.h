// The application's event loop for client tests: one application object for the process,
// and a wait that runs the loop until a condition holds.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>

#include <functional>

namespace quorel::test {

// A program whose tests need widgets makes its QApplication first; this one is then used.
inline QCoreApplication& App()
{
    if (QCoreApplication* existing = QCoreApplication::instance())
        return *existing;
    static int argc = 1;
    static char name[] = "test_client";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// Runs the event loop until Done() or TimeoutMs have passed; returns Done().
inline bool PumpUntil(const std::function<bool()>& Done, int TimeoutMs = 3000)
{
    App();
    QDeadlineTimer deadline(TimeoutMs);
    QTimer wake;  // bounds each wait for events, so the deadline is seen
    wake.start(20);
    while (!Done()) {
        if (deadline.hasExpired())
            return Done();
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Handles everything already posted, without waiting for more.
inline void Drain()
{
    App();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

}  // namespace quorel::test
