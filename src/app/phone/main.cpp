// Program start: the application, its settings file and password key, and the window.
#include <QApplication>
#include <QCommandLineParser>

#include <cstdio>
#include <iostream>

#include "app/phone/instancelink.h"
#include "app/phone/mainform.h"
#include "app/settings/settingspath.h"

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
    parser.process(app);

    std::vector<std::string> args;
    if (parser.isSet("settings"))
        args = {"--settings", parser.value("settings").toStdString()};
    try {
        const auto places = quorel::CurrentSettingsPlaces();
        const std::string file = quorel::SettingsFilePath(args, places);
        const QString address =
            parser.positionalArguments().isEmpty() ? QString() : parser.positionalArguments().first();
        // A link opened while the phone runs goes to that phone, which dials it.
        quorel::TInstanceLink link(quorel::TInstanceLink::NameFor(QString::fromStdString(file)));
        if (link.Forward(address))
            return 0;
        auto log = [](const std::string& Text) { std::cerr << "quorel-phone: " << Text << "\n"; };
        const auto key = quorel::ObtainPasswordKey(quorel::UserConfigDir(places) + "/QuorelSIPPhone.key", log);
        auto settings = std::make_unique<quorel::TPhoneSettings>(file, key.Key, log);
        quorel::TMainForm form(std::move(settings), std::make_shared<quorel::TQtDialogs>());
        form.show();
        if (!address.isEmpty())
            form.Dial(address.toStdString());
        link.OnAddress = [&form](const QString& Address) {
            form.ShowWindow();
            if (!Address.isEmpty())
                form.Dial(Address.toStdString());
        };
        if (!link.Listen())
            log("links cannot reach this phone: its local socket could not be opened");
        return app.exec();
    } catch (const std::exception& e) {
        std::cerr << "quorel-phone: " << e.what() << "\n";
        return 1;
    }
}
