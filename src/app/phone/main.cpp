// Program start: the application, its settings file and password key, and the window.
#include <QApplication>
#include <QCommandLineParser>
#include <QMessageBox>
#include <QPushButton>

#include <cstdio>
#include <iostream>

#include "app/phone/instancelink.h"
#include "app/phone/mainform.h"
#include "app/settings/settingspath.h"

namespace {

// The secret store that keeps the key of the saved passwords cannot be asked.
quorel::TKeyChoice AskAboutKey(const std::string& Why)
{
    // The box offers three ways on. Retry reads the key again, "Enter Passwords Again" starts
    // without it, and Close ends the program.
    QMessageBox box(QMessageBox::Warning, "Quorel SIP Phone",
                    "The saved passwords cannot be opened: " + QString::fromStdString(Why) +
                        "\n\nThey are protected with a key kept in the desktop's secret store. "
                        "Unlock the secret store and choose Retry. Only when that key is lost, choose "
                        "\"Enter Passwords Again\": the saved passwords are then kept as they are, and "
                        "each account asks for its password.");
    QPushButton* retry = box.addButton(QMessageBox::Retry);
    QPushButton* afresh = box.addButton("Enter Passwords Again", QMessageBox::DestructiveRole);
    box.addButton(QMessageBox::Close);
    // Retry is the default, so pressing Enter retries instead of taking the destructive choice.
    box.setDefaultButton(retry);
    box.exec();
    // Any button other than Retry or "Enter Passwords Again", including Close, ends as kcQuit.
    if (box.clickedButton() == retry)
        return quorel::TKeyChoice::kcRetry;
    return box.clickedButton() == afresh ? quorel::TKeyChoice::kcStartAfresh : quorel::TKeyChoice::kcQuit;
}

}  // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName("Quorel SIP Phone");
    QApplication::setApplicationDisplayName("Quorel SIP Phone");
    QApplication::setApplicationVersion(QUOREL_VERSION);
    QApplication::setDesktopFileName("quorel-phone");

    QCommandLineParser parser;
    parser.setApplicationDescription("A SIP softphone.");
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption({"settings", "Read and write the settings in <file>.", "file"});
    parser.addPositionalArgument("address", "A number or sip:/tel: address to call.", "[address]");
    // process() handles --help, --version and bad options itself and ends the program.
    parser.process(app);

    std::vector<std::string> args;
    // Only --settings is passed on, rebuilt in its command-line form for SettingsFilePath.
    if (parser.isSet("settings"))
        args = {"--settings", parser.value("settings").toStdString()};
    try {
        const auto places = quorel::CurrentSettingsPlaces();
        const std::string file = quorel::SettingsFilePath(args, places);
        // Only the first positional argument is used; any further ones are ignored.
        const QString address =
            parser.positionalArguments().isEmpty() ? QString() : parser.positionalArguments().first();
        auto log = [](const std::string& Text) { std::cerr << "quorel-phone: " << Text << "\n"; };
        // One phone a settings file: a later start on the same file, with or without a link,
        // hands over to the running phone, which shows its window and dials the link.
        quorel::TInstanceLink link(quorel::TInstanceLink::NameFor(QString::fromStdString(file)));
        // Listen fails in two ways. Another phone holds the lock: hand the address to it and end.
        // Or the socket could not be made: this phone runs anyway, but later starts cannot reach
        // it.
        if (!link.Listen()) {
            if (link.HeldElsewhere()) {
                // HandOver keeps trying to connect, because the other phone may hold the lock but
                // not listen yet.
                if (link.HandOver(address))
                    return 0;
                log("another phone runs on " + file + " and does not answer");
                return 1;
            }
            log("links cannot reach this phone: its local socket could not be opened");
        }
        // Links that arrive while the phone starts wait for its window.
        quorel::TMainForm* shown = nullptr;
        QStringList early;
        // The handler captures shown and early by reference; both are locals of main that live
        // until app.exec() returns.
        link.OnAddress = [&](const QString& Address) {
            // Until the window exists, addresses are queued in early.
            if (!shown) {
                early << Address;
                return;
            }
            shown->ShowWindow();
            if (!Address.isEmpty())
                shown->Dial(Address.toStdString());
        };
        // When the key cannot be had, AskAboutKey decides whether to retry, start afresh or quit.
        const auto key = quorel::AskForPasswordKey(quorel::UserConfigDir(places) + "/QuorelSIPPhone.key",
                                                   quorel::SealedPasswords(file), log, AskAboutKey);
        // No key means the user chose to quit.
        if (!key)
            return 1;
        auto settings = std::make_unique<quorel::TPhoneSettings>(file, key->Key, log);
        quorel::TMainForm form(std::move(settings), std::make_shared<quorel::TQtDialogs>());
        form.show();
        if (!address.isEmpty())
            form.Dial(address.toStdString());
        // shown is set only after the command-line address was dialled, so queued links come after
        // it.
        shown = &form;
        // Queued addresses are replayed in the order they arrived.
        for (const QString& later : early)
            link.OnAddress(later);
        return app.exec();
    } catch (const std::exception& e) {
        std::cerr << "quorel-phone: " << e.what() << "\n";
        return 1;
    }
}
