// Shared helpers of the application's tests: the one QApplication, a temporary folder that
// goes with the test, and whole-file writes (reads come from the shared support folder).
#pragma once

#include <stdlib.h>

#include <QApplication>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "client/qtloop.h"
#include "support/wait.h"

namespace quorel::test {

// One QApplication for the whole test program, made before anything asks for the event
// loop (client/qtloop.h then uses it), on the offscreen platform unless the
// caller chose another (a screen under Xvfb); calls use the null audio back end.
inline QApplication& GuiApp()
{
    static QApplication* app = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        if (qEnvironmentVariableIsEmpty("QUOREL_AUDIO"))
            qputenv("QUOREL_AUDIO", "null");
        static int argc = 1;
        static char name[] = "test_app";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *app;
}

class TTempDir {
public:
    TTempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorel-app-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        FPath = pattern;
    }
    ~TTempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(FPath, ec);
    }
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;

    std::string operator/(const std::string& Name) const { return (FPath / Name).string(); }
    const std::filesystem::path& Path() const { return FPath; }

private:
    std::filesystem::path FPath;
};

inline void WriteFile(const std::string& Name, const std::string& Bytes)
{
    std::ofstream(Name, std::ios::binary) << Bytes;
}

}  // namespace quorel::test
