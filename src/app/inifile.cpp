#include "app/inifile.h"

#include <strings.h>
#include <charconv>
#include <optional>

#include "base/text.h"

namespace quorel {
namespace {

bool SameName(std::string_view A, std::string_view B)
{
    return A.size() == B.size() && strncasecmp(A.data(), B.data(), A.size()) == 0;
}

bool IsBlank(char C)
{
    return C == ' ' || C == '\t';
}

// The name of the section whose header's '[' is at Bracket: what stands up to the first ']'
// of the line, less blanks; nothing for a line without one. Every lookup passes over the
// headers of the sections before the one it looks for, so this is written out by hand.
std::optional<std::string_view> HeaderName(std::string_view Text, size_t Bracket)
{
    size_t close = Bracket + 1;
    while (close < Text.size() && Text[close] != ']' && Text[close] != '\n')
        ++close;
    if (close == Text.size() || Text[close] != ']')
        return std::nullopt;
    size_t first = Bracket + 1;
    while (first < close && IsBlank(Text[first]))
        ++first;
    size_t last = close;
    while (last > first && IsBlank(Text[last - 1]))
        --last;
    return Text.substr(first, last - first);
}

// The name of a "[name]" line, or nothing for any other line.
std::optional<std::string_view> SectionName(std::string_view Line)
{
    size_t first = 0;
    while (first < Line.size() && IsBlank(Line[first]))
        ++first;
    if (first == Line.size() || Line[first] != '[')
        return std::nullopt;
    return HeaderName(Line, first);
}

// The key and value of a "key=value" line inside a section.
bool SplitKey(std::string_view Line, std::string_view& Key, std::string_view& Value)
{
    const auto eq = Line.find('=');
    if (eq == std::string_view::npos)
        return false;
    Key = TrimBlanksView(Line.substr(0, eq));
    Value = TrimBlanksView(Line.substr(eq + 1));
    return !Key.empty() && Key.front() != ';';
}

// Where a section's lines are: the header line and the line after its last line.
struct TSpan {
    size_t Header = 0;
    size_t End = 0;
};

std::optional<TSpan> FindSection(const std::vector<std::string_view>& Lines, std::string_view Section)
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

std::optional<size_t> FindKey(const std::vector<std::string_view>& Lines, const TSpan& Span, std::string_view Key)
{
    std::string_view k, v;
    for (size_t i = Span.Header + 1; i < Span.End; ++i)
        if (SplitKey(Lines[i], k, v) && SameName(k, Key))
            return i;
    return std::nullopt;
}

// Calls Visit with each line of Text, without its line end, and whether that end was CR LF,
// until Visit returns false. Reads walk the text this way rather than list its lines: every
// operation parses the whole text afresh.
template <class TVisit>
void ForEachLine(std::string_view Text, TVisit&& Visit)
{
    size_t start = 0;
    while (start < Text.size()) {
        size_t end = Text.find('\n', start);
        if (end == std::string_view::npos)
            end = Text.size();
        std::string_view line = Text.substr(start, end - start);
        const bool crlf = !line.empty() && line.back() == '\r';
        if (crlf)
            line.remove_suffix(1);
        if (!Visit(line, crlf))
            return;
        start = end + 1;
    }
}

// Where the next '[' at or after From is that opens its line (after blanks only), or npos.
// Most lines are keys: a search for the bracket passes over them all at once instead of
// line by line, which is most of what a read costs.
size_t NextOpeningBracket(std::string_view Text, size_t From)
{
    for (size_t at = Text.find('[', From); at != std::string_view::npos; at = Text.find('[', at + 1)) {
        size_t start = at;
        while (start > 0 && IsBlank(Text[start - 1]))
            --start;
        if (start == 0 || Text[start - 1] == '\n')
            return at;
    }
    return std::string_view::npos;
}

// Where the lines of the first section named Section are: the start of the line after its
// header, and the start of the next header line (or the text's end).
struct TBody {
    size_t Begin = 0;
    size_t End = 0;
};

std::optional<TBody> FindBody(std::string_view Text, std::string_view Section)
{
    std::optional<TBody> body;
    for (size_t at = NextOpeningBracket(Text, 0); at != std::string_view::npos; at = NextOpeningBracket(Text, at + 1)) {
        const auto name = HeaderName(Text, at);
        if (!name)
            continue;
        if (body) {
            size_t header = at;
            while (header > 0 && IsBlank(Text[header - 1]))
                --header;
            body->End = header;
            return body;
        }
        if (SameName(*name, Section)) {
            const size_t end = Text.find('\n', at);
            body = TBody{end == std::string_view::npos ? Text.size() : end + 1, Text.size()};
        }
    }
    return body;
}

// Calls Visit with each line of the first section named Section, after its header, until
// Visit returns false. Whether the section is there.
template <class TVisit>
bool ForEachSectionLine(std::string_view Text, std::string_view Section, TVisit&& Visit)
{
    const auto body = FindBody(Text, Section);
    if (!body)
        return false;
    ForEachLine(Text.substr(body->Begin, body->End - body->Begin),
                [&](std::string_view Line, bool) { return Visit(Line); });
    return true;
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

TIniFile::TText::TText(std::shared_ptr<const std::string> AAll) : All(std::move(AAll))
{
    const std::string_view all = *All;
    // Counted first so that the lines take one allocation.
    size_t count = 1;
    for (size_t at = all.find('\n'); at != std::string_view::npos; at = all.find('\n', at + 1))
        ++count;
    Lines.reserve(count);
    ForEachLine(all, [this](std::string_view Line, bool LineCrlf) {
        Lines.push_back(Line);
        Crlf = Crlf || LineCrlf;
        return true;
    });
}

void TIniFile::Save(const TText& Text) const
{
    const std::string_view eol = Text.Crlf ? "\r\n" : "\n";
    size_t size = 0;
    for (const std::string_view line : Text.Lines)
        size += line.size() + eol.size();
    std::string all;
    all.reserve(size);
    for (const std::string_view line : Text.Lines) {
        all += line;
        all += eol;
    }
    FStore->Store(std::move(all));
}

std::string TIniFile::ReadString(const std::string& Section, const std::string& Key, const std::string& Default) const
{
    const auto all = FStore->Load();
    std::optional<std::string_view> value;
    ForEachSectionLine(*all, Section, [&](std::string_view Line) {
        std::string_view k, v;
        if (SplitKey(Line, k, v) && SameName(k, Key))
            value = v;
        return !value;
    });
    return value ? std::string(value->substr(0, kMaxValueLength)) : Default;
}

int32_t TIniFile::ReadInteger(const std::string& Section, const std::string& Key, int32_t Default) const
{
    return ParseInteger(ReadString(Section, Key, "")).value_or(Default);
}

bool TIniFile::SectionExists(const std::string& Section) const
{
    const auto all = FStore->Load();
    return ForEachSectionLine(*all, Section, [](std::string_view) { return false; });
}

std::vector<std::string> TIniFile::ReadSections() const
{
    std::vector<std::string> names;
    const auto all = FStore->Load();
    ForEachLine(*all, [&](std::string_view Line, bool) {
        if (const auto name = SectionName(Line))
            names.emplace_back(*name);
        return true;
    });
    return names;
}

std::vector<std::string> TIniFile::ReadSection(const std::string& Section) const
{
    std::vector<std::string> keys;
    const auto all = FStore->Load();
    ForEachSectionLine(*all, Section, [&](std::string_view Line) {
        std::string_view k, v;
        if (SplitKey(Line, k, v))
            keys.emplace_back(k);
        return true;
    });
    return keys;
}

void TIniFile::WriteString(const std::string& Section, const std::string& Key, const std::string& Value)
{
    std::string value = Value;
    for (char& c : value)
        if (c == '\r' || c == '\n')
            c = ' ';
    const std::string line = Key + "=" + value;
    TText text(FStore->Load());
    const std::string header = "[" + Section + "]";
    auto span = FindSection(text.Lines, Section);
    if (!span) {
        text.Lines.emplace_back(header);
        text.Lines.emplace_back(line);
    } else if (const auto at = FindKey(text.Lines, *span, Key)) {
        text.Lines[*at] = line;
    } else {
        // After the section's last key, before the blank lines that part it from the next.
        size_t end = span->End;
        while (end > span->Header + 1 && TrimBlanksView(text.Lines[end - 1]).empty())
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
    TText text(FStore->Load());
    const auto span = FindSection(text.Lines, Section);
    if (!span)
        return;
    text.Lines.erase(text.Lines.begin() + std::ptrdiff_t(span->Header), text.Lines.begin() + std::ptrdiff_t(span->End));
    Save(text);
}

}  // namespace quorel
