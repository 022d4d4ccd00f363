// The settings file's format: names without regard to case, value and integer rules, what
// is written byte for byte, and files written with CR LF lines by older versions.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <functional>
#include <thread>

#include "app/inifile.h"
#include "apptest.h"
#include "base/process.h"

namespace quorel {
namespace {

using test::ReadFile;
using test::TTempDir;
using test::WriteFile;

TEST(IniFile, WritesSectionsAndKeysByteForByte)
{
    TTempDir dir;
    TIniFile ini(dir / "sub/QuorelSIPPhone.ini");  // the folder is made by the first write
    ini.WriteString("CALL", "Phone", "200");
    ini.WriteString("ACCOUNT", "Server", "sip.example.org:5062");
    ini.WriteString("ACCOUNT", "User", "alice");
    ini.WriteString("CALL", "Phone", "201");    // replaced in place
    ini.WriteInteger("ACCOUNT", "Count", 2);    // appended to its own section
    ini.WriteString("account", "user", "bob");  // the existing key, whatever the case
    EXPECT_EQ(ReadFile(ini.FileName()),
              "[CALL]\nPhone=201\n[ACCOUNT]\nServer=sip.example.org:5062\nuser=bob\nCount=2\n");
    struct stat st {};
    ASSERT_EQ(stat(ini.FileName().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(IniFile, OlderFileWithCrlfLinesLoadsAndKeepsItsLineEnds)
{
    TTempDir dir;
    const std::string file = dir / "old.ini";
    WriteFile(file,
              "; written by hand\r\n[Account]\r\nSERVER = pbx.local \r\nPROXY=outbound.local\r\nCount=0x10\r\n"
              "\r\n[AUDIO]\r\nIn=Mic 1\r\n");
    TIniFile ini(file);
    EXPECT_EQ(ini.ReadString("ACCOUNT", "Server", "-"), "pbx.local");
    EXPECT_EQ(ini.ReadString("ACCOUNT", "Proxy", "-"), "outbound.local");
    EXPECT_EQ(ini.ReadInteger("ACCOUNT", "Count", 0), 16);
    EXPECT_EQ(ini.ReadString("audio", "in", "-"), "Mic 1");

    ini.WriteString("ACCOUNT", "User", "carol");
    EXPECT_EQ(ReadFile(file),
              "; written by hand\r\n[Account]\r\nSERVER = pbx.local \r\nPROXY=outbound.local\r\nCount=0x10\r\n"
              "User=carol\r\n\r\n[AUDIO]\r\nIn=Mic 1\r\n");
}

TEST(IniFile, MissingFileSectionOrKeyGivesTheDefault)
{
    TTempDir dir;
    TIniFile ini(dir / "none.ini");
    EXPECT_EQ(ini.ReadString("SIP", "LocalPort", "x"), "x");
    EXPECT_EQ(ini.ReadInteger("SIP", "LocalPort", 5075), 5075);
    EXPECT_FALSE(ini.SectionExists("SIP"));
    WriteFile(ini.FileName(), "[SIP]\nOther=1\n");
    EXPECT_EQ(ini.ReadInteger("SIP", "LocalPort", 5075), 5075);
    EXPECT_EQ(ini.ReadString("CALL", "Phone", "7"), "7");
}

TEST(IniFile, IntegerValues)
{
    struct TCase {
        const char* Text;
        int32_t Expected;
    };
    const TCase cases[] = {
        {"5080", 5080},      {"-1", -1},         {"0x13C4", 5060},
        {"0XFF", 255},       {"0xFFFFFFFF", -1}, {"2147483647", 2147483647},
        {"2147483648", 77},  {"12ab", 77},       {"", 77},
        {"0x", 77},          {"0x1G", 77},       {"five", 77},
        {"0x100000000", 77},
    };
    TTempDir dir;
    TIniFile ini(dir / "int.ini");
    for (const auto& c : cases) {
        ini.WriteString("SIP", "LocalPort", c.Text);
        EXPECT_EQ(ini.ReadInteger("SIP", "LocalPort", 77), c.Expected) << c.Text;
    }
}

TEST(IniFile, ValuesReadUpTo2047CharactersAndLineBreaksStayOnOneLine)
{
    TTempDir dir;
    TIniFile ini(dir / "long.ini");
    const std::string longValue(3000, 'v');
    ini.WriteString("CALL", "Phone", longValue);
    EXPECT_EQ(ini.ReadString("CALL", "Phone", ""), std::string(2047, 'v'));
    ini.WriteString("CALL", "Phone", "1\n[SIP]\r\nLocalPort=1");
    EXPECT_EQ(ini.ReadString("CALL", "Phone", ""), "1 [SIP]  LocalPort=1");
    EXPECT_FALSE(ini.SectionExists("SIP"));
}

// A section starts only at a line whose first character but blanks is '[' and that holds a
// ']'; brackets elsewhere, a header without its ']' and the first of two sections of one
// name are told apart the same way by every read.
TEST(IniFile, OnlyHeaderLinesStartSections)
{
    TTempDir dir;
    const std::string file = dir / "brackets.ini";
    WriteFile(file,
              "Key=[Before]\n  [First]  \nA=1\nB=x [Second] y\n[Broken\nC=3\n\t[second]\r\nD=[4]\n"
              "E=[First]\n[FIRST]\nA=again\n[Last]");
    const TIniFile ini(file);
    struct TCase {
        const char* Section;
        const char* Key;
        const char* Value;
    };
    for (const TCase& c : std::initializer_list<TCase>{{"First", "A", "1"},
                                                       {"First", "B", "x [Second] y"},
                                                       {"First", "C", "3"},
                                                       {"Second", "D", "[4]"},
                                                       {"Second", "E", "[First]"},
                                                       {"Second", "A", "-"},
                                                       {"Before", "Key", "-"},
                                                       {"Broken", "C", "-"},
                                                       {"Last", "A", "-"}})
        EXPECT_EQ(ini.ReadString(c.Section, c.Key, "-"), c.Value) << c.Section << "/" << c.Key;
    EXPECT_EQ(ini.ReadSection("first"), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(ini.ReadSection("Second"), (std::vector<std::string>{"D", "E"}));
    EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"First", "second", "FIRST", "Last"}));
    for (const char* name : {"First", "second", "Last"})
        EXPECT_TRUE(ini.SectionExists(name)) << name;
    for (const char* name : {"Before", "Broken", "4"})
        EXPECT_FALSE(ini.SectionExists(name)) << name;
}

// Each write and erase gives the same bytes to a file whose last line has its line end (LF or
// CR LF) and to the same file without it, and one that changes nothing leaves the bytes as
// they were.
TEST(IniFile, ChangesAreTheSameWhetherOrNotTheLastLineIsEnded)
{
    const std::vector<std::string> texts{
        "[A]\n",
        "; comment\nTop=1\n\n[A]\nX=1\n\n\n[B]\nY=2\n  \n[a]\nX=dup\n",
        "[Broken\n  [A]  \n[A\nx = 1\n\t\n;k=2\n[C]\n[B]\nK=[A] [B]\n",
    };
    const std::vector<std::function<void(TIniFile&)>> changes{
        [](TIniFile& ini) { ini.WriteString("a", "X", "new"); },    // first section of the name
        [](TIniFile& ini) { ini.WriteString("A", "Z", "added"); },  // a new key, before blank lines
        [](TIniFile& ini) { ini.WriteString("B", "y", ""); },
        [](TIniFile& ini) { ini.WriteString("C", "K", "v"); },  // a section without lines
        [](TIniFile& ini) { ini.WriteString("D", "K", "v"); },  // a new section
        [](TIniFile& ini) { ini.EraseSection("b"); },
        [](TIniFile& ini) { ini.EraseSection("A"); },
    };
    for (const std::string& lf : texts) {
        std::string crlf;
        for (const char c : lf)
            crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        for (const std::string& text : {lf, crlf}) {
            const std::string rebuilt = text.substr(0, text.size() - 1);
            for (size_t i = 0; i < changes.size(); ++i) {
                TTempDir dir;
                const std::string ended = dir / "ended.ini";
                const std::string anew = dir / "anew.ini";
                WriteFile(ended, text);
                WriteFile(anew, rebuilt);
                TIniFile a(ended), b(anew);
                changes[i](a);
                changes[i](b);
                if (ReadFile(anew) == rebuilt)  // nothing to change
                    EXPECT_EQ(ReadFile(ended), text) << "change " << i << " of\n" << text;
                else
                    EXPECT_EQ(ReadFile(ended), ReadFile(anew)) << "change " << i << " of\n" << text;
            }
        }
    }
}

TEST(IniFile, EraseSectionRemovesItsKeysOnly)
{
    TTempDir dir;
    const std::string file = dir / "erase.ini";
    WriteFile(file, "[ACCOUNT1]\nServer=a\nUser=u\n[account2]\nServer=b\n[AUDIO]\nIn=x\n");
    TIniFile ini(file);
    ini.EraseSection("ACCOUNT2");
    ini.EraseSection("ACCOUNT9");
    EXPECT_EQ(ReadFile(file), "[ACCOUNT1]\nServer=a\nUser=u\n[AUDIO]\nIn=x\n");
    EXPECT_EQ(ini.ReadSection("ACCOUNT1"), (std::vector<std::string>{"Server", "User"}));
}

// The disk refuses the new text (here: a file size limit, which binds root as well): the
// old file stays whole and no temporary file is left.
TEST(IniFile, AFailedWriteLeavesTheFileAsItWas)
{
    TTempDir dir;
    const std::string file = dir / "keep.ini";
    WriteFile(file, "[CALL]\nPhone=1\n");
    TIniFile ini(file);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 8;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    EXPECT_THROW(ini.WriteString("CALL", "Phone", "2"), std::runtime_error);
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldSignal);
    EXPECT_EQ(ReadFile(file), "[CALL]\nPhone=1\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
}

// The message names the file and the reason the system gave.
TEST(IniFile, AFailedWriteSaysWhichFileAndWhy)
{
    TTempDir dir;
    const std::string file = dir / "keep.ini";
    std::filesystem::create_directory(file);  // a folder stands where the file should be
    TIniFile ini(file);
    try {
        ini.WriteString("CALL", "Phone", "2");
        FAIL() << "the write went through";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot write " + file + ": " + ErrnoText(EISDIR));
    }
}

// Two phones (or a phone and a hand edit) write the same file: each write goes to a
// temporary file of its own and is renamed over the file, so none fails and a reader
// always finds a whole file, never a half-written or missing one.
TEST(IniFile, ConcurrentWritersNeverFailAndTheFileIsAlwaysWhole)
{
    TTempDir dir;
    const std::string file = dir / "QuorelSIPPhone.ini";
    const std::string whole = "[W0]\nN=0\n[W1]\nN=0\n";
    WriteFile(file, whole);
    constexpr int kWriters = 2;
    constexpr int kWrites = 500;
    std::atomic<int> failed[kWriters] = {};
    std::atomic<int> running{kWriters};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            TIniFile ini(file);
            for (int i = 1; i <= kWrites; ++i) {
                try {
                    ini.WriteInteger("W" + std::to_string(w), "N", i);
                } catch (const std::runtime_error&) {
                    ++failed[w];
                }
            }
            --running;
        });
    int reads = 0;
    int broken = 0;
    const TIniFile reader(file);
    while (running > 0) {
        ++reads;
        // Every key line is "N=" and a number up to kWrites, and both sections are there.
        if (reader.ReadInteger("W0", "N", -1) < 0 || reader.ReadInteger("W1", "N", -1) < 0)
            ++broken;
    }
    for (auto& t : writers)
        t.join();
    for (int w = 0; w < kWriters; ++w)
        EXPECT_EQ(failed[w], 0) << "writer " << w << " of " << kWrites;
    EXPECT_EQ(broken, 0) << "of " << reads << " reads";
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
}

}  // namespace
}  // namespace quorel
