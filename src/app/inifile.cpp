#include "app/inifile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace quorel {

namespace {

constexpr size_t kMaxValueChars = 2047;

bool SameName(const std::string& A, const std::string& B)
{
    return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) {
               return std::tolower(static_cast<unsigned char>(X)) == std::tolower(static_cast<unsigned char>(Y));
           });
}

std::string Trim(const std::string& Text)
{
    const auto blank = [](char C) { return C == ' ' || C == '\t' || C == '\r'; };
    size_t begin = 0, end = Text.size();
    while (begin < end && blank(Text[begin]))
        ++begin;
    while (end > begin && blank(Text[end - 1]))
        --end;
    return Text.substr(begin, end - begin);
}

}  // namespace

std::string TIniFile::ReadString(const std::string& Section, const std::string& Key,
                                 const std::string& Default) const
{
    std::ifstream file(FFileName, std::ios::binary);
    std::string line;
    bool inSection = false;
    while (std::getline(file, line)) {
        const std::string text = Trim(line);
        if (!text.empty() && text.front() == '[') {
            const size_t close = text.find(']');
            inSection = close != std::string::npos && SameName(Trim(text.substr(1, close - 1)), Section);
            continue;
        }
        const size_t equals = text.find('=');
        if (!inSection || equals == std::string::npos || !SameName(Trim(text.substr(0, equals)), Key))
            continue;
        return Trim(text.substr(equals + 1)).substr(0, kMaxValueChars);
    }
    return Default;
}

int32_t TIniFile::ReadInteger(const std::string& Section, const std::string& Key, int32_t Default) const
{
    const std::string text = ReadString(Section, Key, "");
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    const bool negative = !hex && !digits.empty() && digits[0] == '-';
    const size_t first = negative ? 1 : 0;
    if (digits.size() <= first)
        return Default;
    for (size_t i = first; i < digits.size(); ++i)
        if (!(hex ? std::isxdigit(static_cast<unsigned char>(digits[i])) : std::isdigit(static_cast<unsigned char>(digits[i]))))
            return Default;
    errno = 0;
    const long long value = std::strtoll(digits.c_str(), nullptr, hex ? 16 : 10);
    // Hexadecimal values name 32-bit patterns ("0xFFFFFFFF" is -1); decimal ones must fit.
    if (errno == ERANGE || (hex && value > int64_t(UINT32_MAX)) || (!hex && (value < INT32_MIN || value > INT32_MAX)))
        return Default;
    return int32_t(uint32_t(value));
}

std::string DefaultSettingsFile(const std::string& ProgramDir)
{
    namespace fs = std::filesystem;
    constexpr const char* kName = "QuorelSIPPhone.ini";
    const fs::path beside = fs::path(ProgramDir) / kName;
    std::error_code error;
    if (!ProgramDir.empty() && fs::is_regular_file(beside, error))
        return beside.string();
    fs::path config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
        config = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home)
        config = fs::path(home) / ".config";
    else
        return beside.string();
    return (config / "QuorelSIPPhone" / kName).string();
}

}  // namespace quorel
