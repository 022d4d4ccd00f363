// Program start: the application, its settings file and password key, and the window.
#include <QApplication>
#include <QCommandLineParser>

#include <cstdio>
#include <iostream>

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
        auto log = [](const std::string& Text) { std::cerr << "quorel-phone: " << Text << "\n"; };
        const auto key = quorel::ObtainPasswordKey(quorel::UserConfigDir(places) + "/QuorelSIPPhone.key", log);
        auto settings = std::make_unique<quorel::TPhoneSettings>(file, key.Key, log);
        quorel::TMainForm form(std::move(settings), std::make_shared<quorel::TQtDialogs>());
        form.show();
        if (!parser.positionalArguments().isEmpty())
            form.Dial(parser.positionalArguments().first().toStdString());
        return app.exec();
    } catch (const std::exception& e) {
        std::cerr << "quorel-phone: " << e.what() << "\n";
        return 1;
    }
}
