// Where the settings text lives. The INI module reads the whole text for every operation and
// stores a whole new text for every change; this is the one place that touches the file.
#pragma once

#include <memory>
#include <string>

namespace quorel {

class TIniStore {
public:
    virtual ~TIniStore() = default;

    // What errors and logs call the text (the file's path).
    virtual const std::string& Name() const = 0;
    // The whole text, never null; empty when there is none yet. Shared, so that a store
    // that holds the text need not copy it for every operation.
    virtual std::shared_ptr<const std::string> Load() const = 0;
    // Replaces the whole text at once. Throws std::runtime_error when it cannot; the old text
    // is then unchanged.
    virtual void Store(std::string Text) = 0;
};

// The settings file. A missing or unreadable file loads as empty. Storing makes the folder
// when it is missing and replaces the file whole (app/wholefile.h), so that two phones or a
// phone and the command-line phone writing it at once never fail or leave a part of it.
class TIniFileStore final : public TIniStore {
public:
    explicit TIniFileStore(std::string AFileName) : FFileName(std::move(AFileName)) {}

    const std::string& Name() const override { return FFileName; }
    std::shared_ptr<const std::string> Load() const override;
    void Store(std::string Text) override;

private:
    std::string FFileName;
};

}  // namespace quorel
