// The phone window on a real line: how long from its construction until it is shown, and
// until its account is registered with a local Kamailio; its resident memory once
// registered and idle, and with six calls up (baresip calling six times, each answered
// from the window). Figures only: nothing here passes or fails.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <QAbstractButton>
#include <QToolButton>

#include "app/phone/mainform.h"
#include "interop/calls/calllab.h"
#include "support/sippeer.h"

namespace {

using namespace quorel;

// Bound for each wait in Pump, in milliseconds: 30000 gives a phone 30 s to show, register or
// change a call's state.
constexpr int kWaitMs = 30000;

// Errors go to the terminal instead of modal boxes.
class TPrintedDialogs : public TPhoneDialogs {
public:
    // Writes title and text to the error output as one line, so a failure inside the window can
    // still be seen during a run.
    void Message(QWidget*, QMessageBox::Icon, const QString& Title, const QString& Text) override
    {
        std::cerr << Title.toStdString() << ": " << Text.toStdString() << "\n";
    }
    // Every question is answered yes, no file is chosen, the account dialog is never accepted and
    // there is no tray, so no step waits on a person.
    bool Confirm(QWidget*, const QString&, const QString&) override { return true; }
    QString SaveFileName(QWidget*) override { return {}; }
    bool RunAccountDialog(TRegistrationForm&) override { return false; }
    void About(QWidget*, const QString&) override {}
    bool HasTray() override { return false; }
};

// Runs Qt events until Done returns true, sleeping 200 µs between rounds; Done is checked first,
// so a condition already met returns at once without processing events, and false comes back once
// more than kWaitMs have passed.
bool Pump(const std::function<bool()>& Done)
{
    QElapsedTimer clock;
    clock.start();
    while (!Done()) {
        if (clock.elapsed() > kWaitMs)
            return false;
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

double ResidentMiB()
{
    // VmRSS is given in kB: 51200 becomes 50 MiB; if the key is never found the result is 0.
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            double kib = 0;
            status >> kib;
            return kib / 1024;
        }
        // Skips the rest of the line, so the next token read is again a key.
        status.ignore(4096, '\n');
    }
    return 0;
}

// A settings file for alice on the proxy (or without an account) in a fresh folder.
class TPhoneFiles {
public:
    TPhoneFiles(const std::string& Server, int LocalPort)
    {
        // With an empty Server only the [SIP] section is written, so the window starts without an
        // account.
        std::ofstream(FFile) << "[SIP]\nLocalPort=" << LocalPort << "\n"
                             << (Server.empty()
                                     ? ""
                                     : "[ACCOUNT]\nServer=" + Server + "\nUser=alice\nPassword=alice-secret\n");
    }
    std::unique_ptr<TMainForm> Open() const
    {
        // Each call builds a new window on new settings read from the same file.
        TPasswordKey key;
        key.fill(0x42);
        return std::make_unique<TMainForm>(std::make_unique<TPhoneSettings>(FFile, key),
                                           std::make_shared<TPrintedDialogs>());
    }

private:
    // FDir is declared before FFile, so FFile's initializer can already use FDir.Path().
    lab::TScratchDir FDir;
    std::string FFile = FDir.Path() + "/QuorelSIPPhone.ini";
};

void BM_WindowShown(benchmark::State& State)
{
    // Only the window's construction, showing and first paint are timed; making the files and
    // closing the window are paused.
    for (auto _ : State) {
        State.PauseTiming();
        TPhoneFiles files("", test::FreeUdpPort());
        State.ResumeTiming();
        auto form = files.Open();
        form->show();
        Pump([&] { return form->isVisible(); });
        QCoreApplication::processEvents();  // the first paint
        State.PauseTiming();
        form->close();
        form.reset();
        State.ResumeTiming();
    }
}
BENCHMARK(BM_WindowShown)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_WindowRegistered(benchmark::State& State)
{
    // One proxy serves all iterations; each window gets fresh files and a free local port.
    lab::TProxy proxy;
    for (auto _ : State) {
        State.PauseTiming();
        TPhoneFiles files(proxy.Server(), test::FreeUdpPort());
        State.ResumeTiming();
        auto form = files.Open();
        form->show();
        if (!Pump([&] { return form->GetConnected(); })) {
            State.SkipWithError("not registered");
            // Leaving the loop after SkipWithError lets the benchmark end on the error.
            break;
        }
        State.PauseTiming();
        form->close();
        form.reset();
        State.ResumeTiming();
    }
}
BENCHMARK(BM_WindowRegistered)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_ResidentMemory(benchmark::State& State)
{
    lab::TProxy proxy;
    lab::TBaresip bob(proxy, "bob", "bob-secret");
    for (auto _ : State) {
        TPhoneFiles files(proxy.Server(), test::FreeUdpPort());
        auto form = files.Open();
        form->show();
        if (!Pump([&] { return form->GetConnected(); })) {
            State.SkipWithError("not registered");
            break;
        }
        // Settled: a few refreshes of the window.
        QElapsedTimer settle;
        settle.start();
        Pump([&] { return settle.elapsed() > 2000; });
        // Taken after the window has been registered and idle for about 2 s.
        State.counters["idle_MiB"] = ResidentMiB();

        for (int line = 1; line <= 6; ++line) {
            bob.Command("dial", "sip:alice@127.0.0.1");
            // GetLine is checked for null before its state is read, since the line may not exist
            // until the call arrives.
            if (!Pump([&] { return form->GetLine(line) && form->GetLine(line)->GetState() == csRinging; })) {
                State.SkipWithError("a call did not arrive");
                return;
            }
            form->findChild<QToolButton*>(QString("SBtn%1").arg(line))->click();
            form->findChild<QAbstractButton*>("CallBtn")->click();
            if (!Pump([&] { return form->GetLine(line)->GetState() == csActive; })) {
                State.SkipWithError("a call was not answered");
                return;
            }
        }
        settle.restart();
        Pump([&] { return settle.elapsed() > 3000; });  // media running on all six
        State.counters["six_calls_MiB"] = ResidentMiB();
        form->close();
        form.reset();
    }
}
BENCHMARK(BM_ResidentMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    // Defaults to the offscreen platform and null audio unless the environment already sets them;
    // both must be set before QApplication is built.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("QUOREL_AUDIO"))
        qputenv("QUOREL_AUDIO", "null");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
