// The settings file: an INI text of [SECTION] lines and Key=Value lines. Section and key
// names match without regard to case; a value reads up to 2047 characters; integers are
// decimal or "0x" hexadecimal. Every operation loads the whole text from its store (the file,
// by default) and stores a whole new one when it changes something, so two windows or a hand
// edit between operations are seen. A file with CR LF lines (as
// older versions wrote it) reads the same and keeps its CR LF lines when written; a new file
// gets LF lines. Lines the module does not understand (comments, blanks) are kept as they are.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/inistore.h"

namespace quorel {

class TIniFile {
public:
    static constexpr size_t kMaxValueLength = 2047;

    explicit TIniFile(std::string AFileName) : FStore(std::make_shared<TIniFileStore>(std::move(AFileName))) {}
    explicit TIniFile(std::shared_ptr<TIniStore> AStore) : FStore(std::move(AStore)) {}

    // The store's name: the file's path.
    const std::string& FileName() const { return FStore->Name(); }

    // Default when the file, the section or the key is missing.
    std::string ReadString(const std::string& Section, const std::string& Key, const std::string& Default) const;
    // Default also for a value that is neither decimal nor "0x" hexadecimal, or out of range.
    int32_t ReadInteger(const std::string& Section, const std::string& Key, int32_t Default) const;
    bool SectionExists(const std::string& Section) const;
    // The section names in file order.
    std::vector<std::string> ReadSections() const;
    // The key names of one section in file order.
    std::vector<std::string> ReadSection(const std::string& Section) const;

    // Creates or replaces the key, and the section when it is missing. A line break in a
    // value would start a new line of the file, so each becomes a blank. Throws
    // std::runtime_error when the file cannot be written; the old file is then unchanged.
    void WriteString(const std::string& Section, const std::string& Key, const std::string& Value);
    void WriteInteger(const std::string& Section, const std::string& Key, int32_t Value);
    // Removes the section with all its keys; nothing happens when it is missing.
    void EraseSection(const std::string& Section);

private:
    // What a write works on: the loaded text and its lines, which point into it. Lines the
    // write adds point into strings of the writing function, which outlive its Save.
    struct TText {
        explicit TText(std::shared_ptr<const std::string> AAll);
        TText(const TText&) = delete;
        TText& operator=(const TText&) = delete;

        const std::shared_ptr<const std::string> All;
        std::vector<std::string_view> Lines;  // without line ends
        bool Crlf = false;
    };
    void Save(const TText& Text) const;

    std::shared_ptr<TIniStore> FStore;
};

}  // namespace quorel
