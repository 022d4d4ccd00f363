#include "app/inifile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "base/process.h"
#include "base/text.h"

namespace quorel {
namespace {

bool SameName(const std::string& A, const std::string& B)
{
    return A.size() == B.size() && strncasecmp(A.c_str(), B.c_str(), A.size()) == 0;
}

// The name of a "[name]" line, or nothing for any other line.
std::optional<std::string> SectionName(const std::string& Line)
{
    // Most lines are keys; they are passed over for every lookup.
    const size_t first = Line.find_first_not_of(" \t");
    if (first == std::string::npos || Line[first] != '[')
        return std::nullopt;
    const std::string t = TrimBlanks(Line);
    if (t.size() < 2 || t.front() != '[')
        return std::nullopt;
    const auto close = t.find(']');
    if (close == std::string::npos)
        return std::nullopt;
    return TrimBlanks(t.substr(1, close - 1));
}

// The key and value of a "key=value" line inside a section.
bool SplitKey(const std::string& Line, std::string& Key, std::string& Value)
{
    const auto eq = Line.find('=');
    if (eq == std::string::npos)
        return false;
    Key = TrimBlanks(Line.substr(0, eq));
    Value = TrimBlanks(Line.substr(eq + 1));
    return !Key.empty() && Key.front() != ';';
}

// Where a section's lines are: the header line and the line after its last line.
struct TSpan {
    size_t Header = 0;
    size_t End = 0;
};

std::optional<TSpan> FindSection(const std::vector<std::string>& Lines, const std::string& Section)
{
    for (size_t i = 0; i < Lines.size(); ++i) {
        const auto name = SectionName(Lines[i]);
        if (!name || !SameName(*name, Section))
            continue;
        size_t end = i + 1;
        while (end < Lines.size() && !SectionName(Lines[end]))
            ++end;
        return TSpan{i, end};
    }
    return std::nullopt;
}

std::optional<size_t> FindKey(const std::vector<std::string>& Lines, const TSpan& Span, const std::string& Key)
{
    std::string k, v;
    for (size_t i = Span.Header + 1; i < Span.End; ++i)
        if (SplitKey(Lines[i], k, v) && SameName(k, Key))
            return i;
    return std::nullopt;
}

// A decimal number, or "0x" and hex digits that spell the bits of a 32-bit value (so
// 0xFFFFFFFF is -1); either with an optional sign.
std::optional<int32_t> ParseInteger(const std::string& Text)
{
    std::string_view s = Text;
    bool negative = false;
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.size() <= 2 || !StartsWithFolded(s, "0x"))
        return ParseInt32(Text);
    s.remove_prefix(2);
    uint64_t bits = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), bits, 16);
    if (ec != std::errc() || end != s.data() + s.size() || bits > UINT32_MAX)
        return std::nullopt;
    if (!negative)
        return int32_t(uint32_t(bits));
    if (bits > uint64_t(INT32_MAX) + 1)
        return std::nullopt;
    return int32_t(-int64_t(bits));
}

}  // namespace

TIniFile::TText TIniFile::Load() const
{
    TText text;
    // Read whole with one call where it can: every operation loads the file afresh.
    const int fd = open(FFileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    struct stat st {};
    std::string all(fstat(fd, &st) == 0 && st.st_size > 0 ? size_t(st.st_size) : 0, '\0');
    size_t done = 0;
    for (;;) {
        if (done == all.size())
            all.resize(done + 4096);  // grown meanwhile, or a size fstat does not know
        const ssize_t n = read(fd, all.data() + done, all.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += size_t(n);
    }
    close(fd);
    all.resize(done);
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\n', start);
        if (end == std::string::npos)
            end = all.size();
        std::string line = all.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
            text.Crlf = true;
        }
        text.Lines.push_back(std::move(line));
        start = end + 1;
    }
    return text;
}

void TIniFile::Save(const TText& Text) const
{
    const std::filesystem::path path(FFileName);
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
    }
    std::string all;
    const char* eol = Text.Crlf ? "\r\n" : "\n";
    for (const auto& line : Text.Lines)
        all += line + eol;

    // Written beside the file and renamed over it, so a failure leaves the old file whole.
    // The file may hold protected passwords: only its owner reads it.
    const std::string temp = FFileName + ".tmp";
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("Cannot write " + FFileName + ": " + ErrnoText(errno));
    size_t done = 0;
    while (done < all.size()) {
        const ssize_t n = write(fd, all.data() + done, all.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int err = errno;
            close(fd);
            unlink(temp.c_str());
            throw std::runtime_error("Cannot write " + FFileName + ": " + ErrnoText(err));
        }
        done += size_t(n);
    }
    fchmod(fd, 0600);
    if (close(fd) != 0 || rename(temp.c_str(), FFileName.c_str()) != 0) {
        const int err = errno;
        unlink(temp.c_str());
        throw std::runtime_error("Cannot write " + FFileName + ": " + ErrnoText(err));
    }
}

std::string TIniFile::ReadString(const std::string& Section, const std::string& Key, const std::string& Default) const
{
    const TText text = Load();
    const auto span = FindSection(text.Lines, Section);
    if (!span)
        return Default;
    const auto line = FindKey(text.Lines, *span, Key);
    if (!line)
        return Default;
    std::string k, v;
    SplitKey(text.Lines[*line], k, v);
    if (v.size() > kMaxValueLength)
        v.resize(kMaxValueLength);
    return v;
}

int32_t TIniFile::ReadInteger(const std::string& Section, const std::string& Key, int32_t Default) const
{
    return ParseInteger(ReadString(Section, Key, "")).value_or(Default);
}

bool TIniFile::SectionExists(const std::string& Section) const
{
    return FindSection(Load().Lines, Section).has_value();
}

std::vector<std::string> TIniFile::ReadSections() const
{
    std::vector<std::string> names;
    for (const std::string& line : Load().Lines)
        if (auto name = SectionName(line))
            names.push_back(std::move(*name));
    return names;
}

std::vector<std::string> TIniFile::ReadSection(const std::string& Section) const
{
    std::vector<std::string> keys;
    const TText text = Load();
    if (const auto span = FindSection(text.Lines, Section)) {
        std::string k, v;
        for (size_t i = span->Header + 1; i < span->End; ++i)
            if (SplitKey(text.Lines[i], k, v))
                keys.push_back(k);
    }
    return keys;
}

void TIniFile::WriteString(const std::string& Section, const std::string& Key, const std::string& Value)
{
    std::string value = Value;
    for (char& c : value)
        if (c == '\r' || c == '\n')
            c = ' ';
    TText text = Load();
    const std::string line = Key + "=" + value;
    auto span = FindSection(text.Lines, Section);
    if (!span) {
        text.Lines.push_back("[" + Section + "]");
        text.Lines.push_back(line);
    } else if (const auto at = FindKey(text.Lines, *span, Key)) {
        text.Lines[*at] = line;
    } else {
        // After the section's last key, before the blank lines that part it from the next.
        size_t end = span->End;
        while (end > span->Header + 1 && TrimBlanks(text.Lines[end - 1]).empty())
            --end;
        text.Lines.insert(text.Lines.begin() + std::ptrdiff_t(end), line);
    }
    Save(text);
}

void TIniFile::WriteInteger(const std::string& Section, const std::string& Key, int32_t Value)
{
    WriteString(Section, Key, std::to_string(Value));
}

void TIniFile::EraseSection(const std::string& Section)
{
    TText text = Load();
    const auto span = FindSection(text.Lines, Section);
    if (!span)
        return;
    text.Lines.erase(text.Lines.begin() + std::ptrdiff_t(span->Header), text.Lines.begin() + std::ptrdiff_t(span->End));
    Save(text);
}

}  // namespace quorel
