// The RFC 4475 torture messages: every one parses (the sanitizer builds catch
// any stray read), and for a selection the fields follow the line rules,
// including where those rules deliberately ignore folded or spaced headers.
#include "sip/sipmessage.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/wait.h"

namespace quorel {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;

// Every test here reads its corpus from this directory below QUOREL_TESTDATA_DIR, which the build
// must define. The checksum list and the .dat messages sit side by side in it.
fs::path CorpusDir()
{
    return fs::path(QUOREL_TESTDATA_DIR) / "rfc4475";
}

// Hashes the bytes with SHA-256 and writes the digest as lower-case hex, two characters per byte,
// in the form the checksum list uses. A byte 0xa5 gives kHex[10] then kHex[5], that is "a5", so 32
// digest bytes give 64 characters.
std::string Sha256Hex(const std::string& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // This uses EXPECT, not ASSERT, because gtest's fatal assertions only work in functions
    // returning void. len bounds the loop below, so only the bytes the digest wrote are read.
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr), 1);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

// The copies in the tree are the RFC's bytes: a checkout that rewrote line ends or an
// edit to a message would make the other tests prove something else.
TEST(Rfc4475, CorpusMatchesItsChecksums)
{
    // Each entry is read as a hash and then a file name, split on white space. The loop stops at
    // the first pair it cannot read, so an unreached line leaves the count short and fails the
    // check below.
    std::istringstream sums(ReadFile(CorpusDir() / "SHA256SUMS"));
    std::string hash, name;
    int files = 0;
    while (sums >> hash >> name) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Sha256Hex(ReadFile(CorpusDir() / name)), hash);
        ++files;
    }
    // 49 is the number of .dat files the next test requires, so the checksum list must name every
    // message.
    EXPECT_EQ(files, 49);
}

TEST(Rfc4475, EveryMessageParses)
{
    // Only .dat files are taken, which keeps SHA256SUMS out. The directory order is unspecified,
    // and nothing below depends on it.
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(CorpusDir()))
        if (e.path().extension() == ".dat")
            files.push_back(e.path());
    // ASSERT here, so a wrong or empty directory stops the test and prints its path instead of
    // looping over nothing.
    ASSERT_EQ(files.size(), 49u) << "corpus at " << CorpusDir();
    for (const fs::path& f : files) {
        SCOPED_TRACE(f.filename().string());
        std::string bytes = ReadFile(f);
        TSipMessage m(bytes);
        // Text must hold the input unchanged, byte for byte.
        EXPECT_EQ(m.Text, bytes);
        // Every message here has several lines, so the body is whatever
        // follows the first blank line.
        size_t blank = bytes.find("\r\n\r\n");
        // The body starts four bytes past the first CR LF CR LF: for "A\r\n\r\nB", find gives 1
        // and substr(5) is "B". With no blank line the body must be empty.
        EXPECT_EQ(m.Sdp, blank == std::string::npos ? "" : bytes.substr(blank + 4));
        // No corpus message may list payload 101. In the field-rule cases, a 101 after a single
        // blank is left out of the map.
        for (int32_t i = 0; i < m.GetRtpMapCount(); ++i)
            EXPECT_NE(m.GetRtpMap(i), 101);
    }
}

// One corpus file and what it must give. Only the fields named in the map are compared, but
// rtpMaps is compared whole and in order, so an empty list means no payloads at all.
struct Expect {
    const char* file;
    std::map<std::string, std::string> fields;
    std::vector<int32_t> rtpMaps;
};

// Looks up a field by name through a pointer to member, so kExpect can name fields as strings. An
// unknown name gives a marker text that no expected value equals, so a misspelt name fails instead
// of passing.
std::string Field(const TSipMessage& m, const std::string& name)
{
    static const std::map<std::string, std::string TSipMessage::*> kFields = {
        {"Res", &TSipMessage::Res},
        {"RequestURI", &TSipMessage::RequestURI},
        {"InviteUser", &TSipMessage::InviteUser},
        {"CallID", &TSipMessage::CallID},
        {"CSeq", &TSipMessage::CSeq},
        {"Method", &TSipMessage::Method},
        {"FromTag", &TSipMessage::FromTag},
        {"FromUser", &TSipMessage::FromUser},
        {"FromServerName", &TSipMessage::FromServerName},
        {"FromURI", &TSipMessage::FromURI},
        {"ToAddr", &TSipMessage::ToAddr},
        {"ToTag", &TSipMessage::ToTag},
        {"ToUser", &TSipMessage::ToUser},
        {"ToServerName", &TSipMessage::ToServerName},
        {"Via", &TSipMessage::Via},
        {"ViaAddress", &TSipMessage::ViaAddress},
        {"ViaPort", &TSipMessage::ViaPort},
        {"RPort", &TSipMessage::RPort},
        {"Contact", &TSipMessage::Contact},
        {"ContactServer", &TSipMessage::ContactServer},
        {"ContactPort", &TSipMessage::ContactPort},
        {"RtpAddress", &TSipMessage::RtpAddress},
        {"RtpPort", &TSipMessage::RtpPort},
    };
    auto it = kFields.find(name);
    // m.*(it->second) reads that std::string member of this message. Every kFields entry must
    // point at a std::string member of TSipMessage for the map to compile.
    return it == kFields.end() ? "<unknown field " + name + ">" : m.*(it->second);
}

// Values are exact. An expected empty string pins a header the line rules do not read, such as a
// value on a continuation line or a header with blanks before its colon.
const std::vector<Expect> kExpect = {
    {"esc01.dat",
     {{"RequestURI", "sip:sips%3Auser%40example.com@example.net"},
      {"InviteUser", "sips%3Auser%40example.com"},
      {"ToUser", "%75se%72"},
      {"ToServerName", "example.com"},
      {"ToTag", ""},
      {"FromURI", "sip:I%20have%20spaces@example.net"},
      {"FromTag", "938"},
      {"FromUser", "I%20have%20spaces"},
      {"FromServerName", "example.net"},
      {"CallID", "esc01.239409asdfakjkn23onasd0-3234"},
      {"CSeq", "234234"},
      {"Method", "INVITE"},
      {"ViaAddress", "host5.example.net"},
      {"ViaPort", "5060"},
      // "Contact:" with its value on a continuation line: the value is lost.
      {"Contact", ""},
      {"ContactServer", ""},
      {"RtpAddress", "192.0.2.1"},
      {"RtpPort", "49217"},
      {"Res", ""}},
     {0, 12}},
    {"escnull.dat",
     {{"RequestURI", "sip:example.com"},
      {"InviteUser", ""},
      {"ToUser", "null-%00-null"},
      {"FromTag", "839923423"},
      {"CSeq", "14398234"},
      {"Method", "REGISTER"},
      {"Contact", "sip:%00%00@host5.example.com"},
      {"ContactServer", "host5.example.com"}},
     {}},
    {"lwsdisp.dat",
     {{"RequestURI", "sip:user@example.com"},
      {"FromURI", "sip:caller@example.com"},
      {"FromUser", "caller"},
      {"FromTag", "323"},
      {"Method", "OPTIONS"},
      {"ViaAddress", "funky.example.com"}},
     {}},
    // Two requests in one datagram: every line of both is read.
    {"dblreq.dat",
     {{"RequestURI", "sip:example.com"},
      {"InviteUser", ""},
      {"CallID", "dblreq.0ha0isnda977644900765@192.0.2.15"},
      {"CSeq", "8"},
      {"Method", "INVITEREGISTER"},
      {"FromTag", "141334"},
      {"FromUser", "caller"},
      {"ToUser", "joe"},
      {"Contact", "sip:j.user@host.example.com"},
      {"Via",
       "Via: SIP/2.0/UDP 192.0.2.125;branch=z9hG4bKkdjuw23492\r\n"
       "Via: SIP/2.0/UDP 192.0.2.15;branch=z9hG4bKkdjuw380234\r\n"},
      {"ViaAddress", "192.0.2.125"},
      {"RtpAddress", "192.0.2.15"},
      {"RtpPort", "49217"}},
     {0, 12}},
    {"transports.dat",
     {{"CallID", "transports.kijh4akdnaqjkwendsasfdj"}, {"ViaAddress", "t1.example.com"}, {"ViaPort", "5060"}},
     {}},
    {"unreason.dat",
     {{"Res", "200"},
      {"RequestURI", ""},
      {"CSeq", "35"},
      {"Method", "INVITE"},
      {"FromTag", "11141343"},
      {"ToTag", "2229"},
      {"ToServerName", "example.edu"},
      {"Contact", "sip:user@host198.example.com"},
      {"ContactServer", "host198.example.com"},
      {"RtpAddress", "192.0.2.198"},
      {"RtpPort", "49217"}},
     {0, 12}},
    {"noreason.dat", {{"Res", "100"}, {"ToTag", "902jndnke3"}, {"FromTag", "39ansfi3"}}, {}},
    {"bigcode.dat", {{"Res", "429"}}, {}},
    {"mpart01.dat",
     {{"InviteUser", "kumiko"},
      {"ViaAddress", "127.0.0.1"},
      {"ViaPort", "5070"},
      {"RPort", ""},
      {"Contact", "sip:fluffy@127.0.0.1:5070"},
      {"ContactServer", "127.0.0.1"},
      {"ContactPort", "5070"},
      {"Method", "MESSAGE"}},
     {}},
    // Headers with blanks before the colon and folded values are not read.
    {"wsinv.dat",
     {{"RequestURI", "sip:vivekg@chair-dnrc.example.com;unknownparam"},
      {"InviteUser", "vivekg"},
      {"ToAddr", ""},
      {"ToUser", ""},
      {"FromTag", ""},
      {"CallID", "wsinv.ndaksdj@192.0.2.1"},
      {"Method", "0009"},
      {"CSeq", ""},
      {"ViaAddress", "v:  SIP  / 2.0  / TCP     spindle.example.com   ;"},
      {"ViaPort", ""},
      {"Contact", "sip:jdrosen@example.com"},
      {"ContactServer", "example.com"},
      {"RtpAddress", "192.0.2.4"},
      {"RtpPort", "49217"}},
     {0, 12}},
    // A NUL inside the To header ends the lines there.
    {"intmeth.dat",
     {{"RequestURI",
       "sip:1_unusual.URI~(to-be!sure)&isn't+it$/crazy?,/;;*:&it+has=1,weird!*pas$wo~d_too."
       "(doesn't-it)@example.com"},
      {"InviteUser", ""},
      {"ViaAddress", "Via: SIP/2.0/TCP host1.example.com;branch=z9hG4bK-.!%66*_+`'~"},
      {"ToAddr", "To: \"BEL:\\\x07 NUL:\\"},
      {"CallID", ""},
      {"Method", ""},
      {"FromTag", ""}},
     {}},
    {"ltgtruri.dat", {{"RequestURI", "<sip:user@example.com>"}, {"InviteUser", ":user"}}, {0, 12}},
};

TEST(Rfc4475, WellFormedMessagesGiveRuleFields)
{
    for (const Expect& e : kExpect) {
        SCOPED_TRACE(e.file);
        std::string bytes = ReadFile(CorpusDir() / e.file);
        // An empty read stops the test here, since an empty text would let every expected empty
        // field pass.
        ASSERT_FALSE(bytes.empty());
        TSipMessage m(bytes);
        for (const auto& [name, value] : e.fields)
            EXPECT_EQ(Field(m, name), value) << name;
        // Payloads are gathered in index order, so the whole list, order included, is compared
        // with the entry.
        std::vector<int32_t> maps;
        for (int32_t i = 0; i < m.GetRtpMapCount(); ++i)
            maps.push_back(m.GetRtpMap(i));
        EXPECT_EQ(maps, e.rtpMaps);
    }
}

}  // namespace
}  // namespace quorel
