// Field extraction rules of TSipMessage, case by case.
#include "sip/sipmessage.h"

#include "base/error.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

namespace quorel {
namespace {

using Fields = std::map<std::string, std::string>;

// Every text field by name, so a case can list only what it expects and the
// rest is checked to be empty.
Fields AllFields(const TSipMessage& m)
{
    // Copies every text field into a map keyed by name, so a case lists only the fields it expects
    // and the test requires all the rest to be empty. A text field missing from this map is never
    // checked by the case test.
    return {
        {"Signal", m.Signal},
        {"Sdp", m.Sdp},
        {"CallID", m.CallID},
        {"ViaAddress", m.ViaAddress},
        {"RequestURI", m.RequestURI},
        {"InviteUser", m.InviteUser},
        {"ToURI", m.ToURI},
        {"FromURI", m.FromURI},
        {"ViaPort", m.ViaPort},
        {"RPort", m.RPort},
        {"Nonce", m.Nonce},
        {"Res", m.Res},
        {"Realm", m.Realm},
        {"Opaque", m.Opaque},
        {"Qop", m.Qop},
        {"Method", m.Method},
        {"FromAddr", m.FromAddr},
        {"ToAddr", m.ToAddr},
        {"Via", m.Via},
        {"Contact", m.Contact},
        {"CSeq", m.CSeq},
        {"FromTag", m.FromTag},
        {"ToTag", m.ToTag},
        {"RtpAddress", m.RtpAddress},
        {"RtpPort", m.RtpPort},
        {"ContactServer", m.ContactServer},
        {"ContactPort", m.ContactPort},
        {"ToUser", m.ToUser},
        {"ToServer", m.ToServer},
        {"ToServerName", m.ToServerName},
        {"FromServerName", m.FromServerName},
        {"FromUser", m.FromUser},
        {"FromServer", m.FromServer},
        {"RecordRoute", m.RecordRoute},
    };
}

// Reads the payload list through its count and indexed getter, in index order, so a case compares
// the whole list with its order.
std::vector<int32_t> RtpMaps(const TSipMessage& m)
{
    std::vector<int32_t> v;
    for (int32_t i = 0; i < m.GetRtpMapCount(); ++i)
        v.push_back(m.GetRtpMap(i));
    return v;
}

// Does the same for the route set, one entry per Record-Route element in the order they were
// split.
std::vector<std::string> Routes(const TSipMessage& m)
{
    std::vector<std::string> v;
    for (int32_t i = 0; i < m.RouteSetCount(); ++i)
        v.push_back(m.GetRouteSet(i));
    return v;
}

// One table row. The name becomes the test's name, text is parsed exactly as given, and expect,
// rtpMaps and routes together describe everything the message must give.
struct Case {
    // Each non-alphanumeric character is replaced by an underscore to form the gtest parameter
    // name, so names must stay distinct after that mapping.
    const char* name;
    std::string text;
    Fields expect;  // text fields not listed must be empty
    // Compared whole and in order, so an empty vector means the message must give no payloads.
    std::vector<int32_t> rtpMaps;
    std::vector<std::string> routes;
};

// Lines for building cases; CR LF is added by Msg.
std::string Msg(std::initializer_list<const char*> lines)
{
    // Each line gets CR LF, so an empty entry yields the blank line between headers and body:
    // {"A", "", "B"} gives "A\r\n\r\nB\r\n".
    std::string s;
    for (const char* l : lines)
        s.append(l).append("\r\n");
    return s;
}

// Built once as a function-local static and returned by reference, so the index range, the name
// generator and every test body see the same table. A case is addressed only by its position in
// it.
const std::vector<Case>& Cases()
{
    // Several rows pin length caps: a 150-character Call-ID keeps 99, a 20-digit Contact port
    // keeps 15, an over-long c= address keeps its first 20 characters, and a second m=audio port
    // of 14 digits keeps 10, appended to the first to give "2" plus "1234567890". Repeated headers
    // accumulate rather than replace. CSeq methods are prepended, Via lines and Record-Route
    // entries are appended with CR LF, and challenge values are concatenated, so a row with two
    // such headers pins the combined text.
    static const std::vector<Case> cases = {
        {"empty datagram", "", {}, {}, {}},
        {"status line", "SIP/2.0 180 Ringing\r\n", {{"Res", "180"}}, {}, {}},
        {"short status line appends what it has", "SIP/2.0 40\r\n", {{"Res", "40"}}, {}, {}},
        {"status line in folded case", "sip/2.0 486 Busy\r\n", {{"Res", "486"}}, {}, {}},
        {"sipfrag body appends its status to Res",
         Msg({"NOTIFY sip:a@h SIP/2.0", "", "SIP/2.0 200 OK"}),
         {{"RequestURI", "sip:a@h"}, {"Res", "200"}, {"Sdp", "SIP/2.0 200 OK\r\n"}},
         {},
         {}},
        {"INVITE request line",
         "INVITE sip:100@example.com SIP/2.0\r\n",
         {{"RequestURI", "sip:100@example.com"}, {"InviteUser", "100"}},
         {},
         {}},
        {"INVITE without user", "INVITE sip:example.com SIP/2.0\r\n", {{"RequestURI", "sip:example.com"}}, {}, {}},
        {"MESSAGE request line",
         "MESSAGE sip:bob@h:5070;transport=udp SIP/2.0\r\n",
         {{"RequestURI", "sip:bob@h:5070;transport=udp"}, {"InviteUser", "bob"}},
         {},
         {}},
        {"scheme is skipped without comparing",
         "INVITE tel:+4930@h SIP/2.0\r\n",
         {{"RequestURI", "tel:+4930@h"}, {"InviteUser", "+4930"}},
         {},
         {}},
        {"lower-case method gives no InviteUser",
         "invite sip:100@h SIP/2.0\r\n",
         {{"RequestURI", "sip:100@h"}},
         {},
         {}},
        {"request line without version", "OPTIONS sip:a@h\r\n", {}, {}, {}},
        {"long form and compact headers",
         Msg({"Call-ID: abc@h", "CSeq: 7 INVITE"}),
         {{"CallID", "abc@h"}, {"CSeq", "7"}, {"Method", "INVITE"}},
         {},
         {}},
        {"compact Call-ID in upper case", Msg({"I:   xyz  "}), {{"CallID", "xyz"}}, {}, {}},
        {"blank before colon is not a header",
         Msg({"Call-ID : abc", "From : <sip:a@h>", "Via : SIP/2.0/UDP h"}),
         {},
         {},
         {}},
        {"Call-ID capped at 100 characters",
         "Call-ID: " + std::string(150, 'x') + "\r\n",
         {{"CallID", std::string(99, 'x')}},
         {},
         {}},
        {"CSeq with number only", Msg({"CSeq: 42"}), {{"Method", "42"}}, {}, {}},
        {"CSeq tab-separated and trailing blank", Msg({"CSeq:\t5 BYE "}), {{"CSeq", "5"}}, {}, {}},
        {"two CSeq lines prepend to Method",
         Msg({"CSeq: 1 INVITE", "CSeq: 2 BYE"}),
         {{"CSeq", "2"}, {"Method", "BYEINVITE"}},
         {},
         {}},
        {"CSeq without blank gives whole line", Msg({"cseq:9"}), {{"Method", "cseq:9"}}, {}, {}},
        {"From with display name, port, parameters and tag",
         Msg({"From: \"Al\" <sip:al@h.example:5070;transport=udp>;tag=ab12;x=y"}),
         {{"FromAddr", "From: \"Al\" <sip:al@h.example:5070;transport=udp>;tag=ab12;x=y"},
          {"FromTag", "ab12"},
          {"FromURI", "sip:al@h.example:5070;transport=udp"},
          {"FromUser", "al"},
          {"FromServer", "h.example:5070;transport=udp"},
          {"FromServerName", "h.example"}},
         {},
         {}},
        // Without brackets the parameters after the URI are the header's (RFC 3261 20.10).
        {"compact To without angle brackets",
         Msg({"t: sip:bob@host;tag=9"}),
         {{"ToAddr", "t: sip:bob@host;tag=9"},
          {"ToTag", "9"},
          {"ToURI", "sip:bob@host"},
          {"ToUser", "bob"},
          {"ToServer", "host"},
          {"ToServerName", "host"}},
         {},
         {}},
        {"To without brackets, tag or parameters",
         Msg({"To: sip:alice@example.org"}),
         {{"ToAddr", "To: sip:alice@example.org"},
          {"ToURI", "sip:alice@example.org"},
          {"ToUser", "alice"},
          {"ToServer", "example.org"},
          {"ToServerName", "example.org"}},
         {},
         {}},
        {"From without brackets, with a port, blanks and parameters after the tag",
         Msg({"From:sips:Al:pw@[2001:db8::1]:5061 ; tag = t7 ;x=y"}),
         {{"FromAddr", "From:sips:Al:pw@[2001:db8::1]:5061 ; tag = t7 ;x=y"},
          {"FromTag", "t7"},
          {"FromURI", "sips:Al:pw@[2001:db8::1]:5061"},
          {"FromUser", "Al"},
          {"FromServer", "[2001:db8::1]:5061"},
          {"FromServerName", "[2001:db8::1]"}},
         {},
         {}},
        {"quoted display name holding brackets, commas and a tag",
         Msg({"To: \"<sip:x@y>, tag=no \\\" \" <SIP:u@h;user=phone>;tag=yes"}),
         {{"ToAddr", "To: \"<sip:x@y>, tag=no \\\" \" <SIP:u@h;user=phone>;tag=yes"},
          {"ToTag", "yes"},
          {"ToURI", "SIP:u@h;user=phone"},
          {"ToUser", "u"},
          {"ToServer", "h;user=phone"},
          {"ToServerName", "h"}},
         {},
         {}},
        {"unquoted display name and a tel URI",
         Msg({"f: Alice Smith <tel:+4930123>;tag=88"}),
         {{"FromAddr", "f: Alice Smith <tel:+4930123>;tag=88"}, {"FromTag", "88"}, {"FromURI", "tel:+4930123"}},
         {},
         {}},
        {"To with unclosed angle bracket",
         Msg({"TO: <sip:u@h"}),
         {{"ToAddr", "TO: <sip:u@h"}, {"ToURI", "sip:u@h"}, {"ToUser", "u"}, {"ToServer", "h"}, {"ToServerName", "h"}},
         {},
         {}},
        {"From without user keeps host fields empty",
         Msg({"f: <sip:h.example>;tag=1"}),
         {{"FromAddr", "f: <sip:h.example>;tag=1"}, {"FromTag", "1"}, {"FromURI", "sip:h.example"}},
         {},
         {}},
        {"near misses of the scheme and the tag parameter",
         Msg({"From: sipsip:u@h:1;x ttag=t1 tag;xtag=2", "To: si sip"}),
         {{"FromAddr", "From: sipsip:u@h:1;x ttag=t1 tag;xtag=2"},
          {"FromURI", "sipsip:u@h:1"},
          {"ToAddr", "To: si sip"},
          {"ToURI", "si sip"}},
         {},
         {}},
        {"later From overwrites only what it sets",
         Msg({"From: <sip:a@h1>;tag=t1", "From: x"}),
         {{"FromAddr", "From: x"},
          {"FromTag", "t1"},
          {"FromURI", "x"},
          {"FromUser", "a"},
          {"FromServer", "h1"},
          {"FromServerName", "h1"}},
         {},
         {}},
        {"UDP Via with rport and branch",
         Msg({"Via: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK1;rport=5062", "v: SIP/2.0/UDP 10.0.0.2:5070;rport"}),
         {{"Via",
           "Via: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK1;rport=5062\r\n"
           "v: SIP/2.0/UDP 10.0.0.2:5070;rport\r\n"},
          {"ViaAddress", "10.0.0.1"},
          {"ViaPort", "5060"},
          {"RPort", "5062"}},
         {},
         {}},
        {"Via with port",
         Msg({"VIA: SIP/2.0/UDP  host.example:5080 ;branch=z9"}),
         {{"Via", "VIA: SIP/2.0/UDP  host.example:5080 ;branch=z9\r\n"},
          {"ViaAddress", "host.example"},
          {"ViaPort", "5080 "}},
         {},
         {}},
        {"TCP Via keeps the whole line",
         Msg({"Via: SIP/2.0/TCP h:5060;branch=z9", "Via: SIP/2.0/UDP g"}),
         {{"Via", "Via: SIP/2.0/TCP h:5060;branch=z9\r\nVia: SIP/2.0/UDP g\r\n"},
          {"ViaAddress", "Via: SIP/2.0/TCP h:5060;branch=z9"}},
         {},
         {}},
        {"rport of a later Via when the first has none",
         Msg({"Via: SIP/2.0/UDP a", "Via: SIP/2.0/UDP b;rport=7;x", "Via: SIP/2.0/UDP c;rport=9"}),
         {{"Via", "Via: SIP/2.0/UDP a\r\nVia: SIP/2.0/UDP b;rport=7;x\r\nVia: SIP/2.0/UDP c;rport=9\r\n"},
          {"ViaAddress", "a"},
          {"ViaPort", "5060"},
          {"RPort", "7"}},
         {},
         {}},
        {"empty first Via address lets the next Via fill it",
         Msg({"Via: SIP/2.0/UDP ;branch=1", "Via: SIP/2.0/UDP b:9"}),
         {{"Via", "Via: SIP/2.0/UDP ;branch=1\r\nVia: SIP/2.0/UDP b:9\r\n"}, {"ViaAddress", "b"}, {"ViaPort", "9"}},
         {},
         {}},
        // The URI's own parameters stay: the far end may route by them (a GRUU, ";ob").
        {"Contact with brackets, port and parameters",
         Msg({"Contact: \"B\" <sip:bob@10.1.2.3:5090;transport=udp>;expires=60"}),
         {{"Contact", "sip:bob@10.1.2.3:5090;transport=udp"}, {"ContactServer", "10.1.2.3"}, {"ContactPort", "5090"}},
         {},
         {}},
        {"Contact list: the first entry, its display name quoted with a comma",
         Msg({"Contact: \"B, C\" <sip:b@h1:7;gr=x>;q=0.5, <sip:c@h2>"}),
         {{"Contact", "sip:b@h1:7;gr=x"}, {"ContactServer", "h1"}, {"ContactPort", "7"}},
         {},
         {}},
        {"compact Contact without port",
         Msg({"M: sip:bob@h;x"}),
         {{"Contact", "sip:bob@h"}, {"ContactServer", "h"}},
         {},
         {}},
        {"Contact star leaves server and port",
         Msg({"Contact: <sip:a@h:1>", "Contact: *"}),
         {{"Contact", "*"}, {"ContactServer", "h"}, {"ContactPort", "1"}},
         {},
         {}},
        {"Contact port capped at 15 characters",
         Msg({"Contact: sip:a@h:12345678901234567890"}),
         {{"Contact", "sip:a@h:12345678901234567890"}, {"ContactServer", "h"}, {"ContactPort", "123456789012345"}},
         {},
         {}},
        {"two Record-Route headers",
         Msg({"Record-Route: <sip:p1;lr>, <sip:p2;lr>", "record-route:  <sip:p3;lr>"}),
         {{"RecordRoute",
           "Record-Route: <sip:p1;lr>\r\nRecord-Route: <sip:p2;lr>\r\n"
           "Record-Route: <sip:p3;lr>\r\n"}},
         {},
         {"<sip:p1;lr>", "<sip:p2;lr>", "<sip:p3;lr>"}},
        {"comma in a display name or a URI splits nothing",
         Msg({"Record-Route: \"a,b\" <sip:p>,<sip:u,v@q;lr>"}),
         {{"RecordRoute", "Record-Route: \"a,b\" <sip:p>\r\nRecord-Route: <sip:u,v@q;lr>\r\n"}},
         {},
         {"\"a,b\" <sip:p>", "<sip:u,v@q;lr>"}},
        {"empty Record-Route gives one empty entry",
         Msg({"Record-Route:"}),
         {{"RecordRoute", "Record-Route: \r\n"}},
         {},
         {""}},
        {"SDP connection and media",
         Msg({"INVITE sip:1@h SIP/2.0", "", "c=IN IP4 192.168.0.1", "m=audio 4000 RTP/AVP 0 8 101",
              "c=IN IP4 10.0.0.9"}),
         {{"RequestURI", "sip:1@h"},
          {"InviteUser", "1"},
          {"Sdp", "c=IN IP4 192.168.0.1\r\nm=audio 4000 RTP/AVP 0 8 101\r\nc=IN IP4 10.0.0.9\r\n"},
          {"RtpAddress", "10.0.0.9"},
          {"RtpPort", "4000"}},
         {0, 8},
         {}},
        {"runs of blanks between payloads",
         Msg({"m=audio 5004 RTP/AVP 0  8   3 x 110 -1"}),
         {{"RtpPort", "5004"}},
         {0, 8, 3, 110, -1},
         {}},
        {"blank-led 101 is not the telephone-event token",
         Msg({"m=audio 1 RTP/AVP 0  101"}),
         {{"RtpPort", "1"}},
         {0, 101},
         {}},
        {"m=audio without anything after", Msg({"m=audio"}), {}, {}, {}},
        {"two m=audio lines append port and payloads",
         Msg({"m=audio 2 RTP/AVP 3", "m=audio 12345678901234 RTP/AVP 18 4294967296"}),
         {{"RtpPort", "21234567890"}},
         {3, 18},
         {}},
        {"connection line needs exact case and IP4",
         Msg({"C=IN IP4 1.1.1.1", "c=IN IP6 ::1", "c=IN IP4 1.2.3.4.5.6.7.8.9.10.11.12"}),
         {{"RtpAddress", "1.2.3.4.5.6.7.8.9.10"}},
         {},
         {}},
        {"m=video is not audio", Msg({"m=video 5000 RTP/AVP 31"}), {}, {}, {}},
        {"challenge with qop auth,auth-int",
         Msg({"SIP/2.0 401 Unauthorized",
              "WWW-Authenticate: Digest realm=\"r\", nonce=\"n1\", opaque=\"o\", qop=\"auth,auth-int\""}),
         {{"Res", "401"}, {"Realm", "r"}, {"Nonce", "n1"}, {"Opaque", "o"}, {"Qop", "auth-int"}},
         {},
         {}},
        {"qop in reverse order and unquoted values",
         Msg({"proxy-authenticate: Digest realm=r, nonce=\"n\", qop=\"auth-int,auth\""}),
         {{"Nonce", "n"}, {"Qop", "auth-int,auth"}},
         {},
         {}},
        {"two challenges concatenate",
         Msg({"WWW-Authenticate: Digest realm=\"a\", nonce=\"1\", qop=\"auth\"",
              "Proxy-Authenticate: Digest realm=\"b\", nonce=\"2\", qop=\"auth\""}),
         {{"Realm", "ab"}, {"Nonce", "12"}, {"Qop", "authauth"}},
         {},
         {}},
        {"unterminated quote runs to end of line",
         Msg({"WWW-Authenticate: Digest nonce=\"abc"}),
         {{"Nonce", "abc"}},
         {},
         {}},
        {"dtmf-relay signal",
         Msg({"INFO sip:a@h SIP/2.0", "", "Signal= 5", "Duration=160"}),
         {{"RequestURI", "sip:a@h"}, {"Sdp", "Signal= 5\r\nDuration=160\r\n"}, {"Signal", "5"}},
         {},
         {}},
        {"signal 10 in lower case", Msg({"signal=10"}), {{"Signal", "10"}}, {}, {}},
        {"header-like body line is read as header",
         Msg({"MESSAGE sip:a@h SIP/2.0", "", "From: <sip:x@y>"}),
         {{"RequestURI", "sip:a@h"},
          {"InviteUser", "a"},
          {"Sdp", "From: <sip:x@y>\r\n"},
          {"FromAddr", "From: <sip:x@y>"},
          {"FromURI", "sip:x@y"},
          {"FromUser", "x"},
          {"FromServer", "y"},
          {"FromServerName", "y"}},
         {},
         {}},
        {"lone CR and lone LF split lines",
         "Call-ID: a\rCSeq: 3 ACK\nSIP/2.0 200",
         {{"CallID", "a"}, {"CSeq", "3"}, {"Method", "ACK"}, {"Res", "200"}},
         {},
         {}},
        {"splitting stops at NUL",
         std::string("Call-ID: a\r\nCSe\0q: 1 X\r\nCSeq: 2 Y\r\n", 35),
         {{"CallID", "a"}},
         {},
         {}},
        {"body needs two lines", "X\r\n\r\n", {{"Sdp", ""}}, {}, {}},
        {"one-line text with blank line after NUL has no body", std::string("X\0\r\n\r\nbody", 10), {}, {}, {}},
        {"body after lone LF and lone CR", "A\n\r\n\r\nB\r\r\n\r\nC", {{"Sdp", "B\r\r\n\r\nC"}}, {}, {}},
        {"body after a lone CR before the blank line", "A\r\n\r\r\n\r\nB", {{"Sdp", "B"}}, {}, {}},
        {"body is found past a NUL", std::string("A\r\nB\0\r\n\r\nC", 10), {{"Sdp", "C"}}, {}, {}},
        {"bytes above 127 are kept and not trimmed",
         "Call-ID: \xe9t\xe9\xa0\r\n",
         {{"CallID", "\xe9t\xe9\xa0"}},
         {},
         {}},
    };
    return cases;
}

// The parameter is an index into Cases(), not the Case itself.
class TSipMessageRules : public testing::TestWithParam<size_t> {};

TEST_P(TSipMessageRules, GivesExpectedFields)
{
    const Case& c = Cases()[GetParam()];
    // The constructor alone fills every field and list read below.
    TSipMessage m(c.text);
    // Text keeps the input exactly, including bytes after an embedded NUL, as in the rows built
    // with an explicit length.
    EXPECT_EQ(m.Text, c.text);
    // got holds copies, so the checks below read a snapshot of the parsed message.
    Fields got = AllFields(m);
    // Every known field is compared: one listed in the case must match, and any other must be
    // empty.
    for (const auto& [name, value] : got) {
        auto it = c.expect.find(name);
        EXPECT_EQ(value, it == c.expect.end() ? std::string() : it->second) << name;
    }
    // The reverse check catches a misspelt name in a case, which the loop above would never look
    // up and so would silently skip.
    for (const auto& [name, value] : c.expect)
        EXPECT_TRUE(got.count(name)) << "unknown field " << name;
    // Payloads and routes are compared in full and in order, so a case with none expects empty
    // lists.
    EXPECT_EQ(RtpMaps(m), c.rtpMaps);
    EXPECT_EQ(Routes(m), c.routes);
}

// The range is half-open, giving one instance for each index from 0 to Cases().size() - 1.
INSTANTIATE_TEST_SUITE_P(Cases, TSipMessageRules, testing::Range<size_t>(0, Cases().size()),
                         [](const testing::TestParamInfo<size_t>& c) {
                             std::string n;
                             // Maps a case name to a legal gtest name: "CSeq with number only"
                             // becomes "CSeq_with_number_only".
                             for (char ch : std::string(Cases()[c.param].name))
                                 n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return n;
                         });

// Pins how the list getters treat bad indices. With no routes, GetRouteSet gives an empty string
// for any index, negative included, while GetRtpMap throws Error even on an empty list. Once a
// list has entries, an index outside it throws for both.
TEST(TSipMessage, ListAccessorsRejectIndexOutsideList)
{
    // An empty text gives no payloads and no routes.
    TSipMessage none("");
    EXPECT_EQ(none.GetRtpMapCount(), 0);
    EXPECT_EQ(none.RouteSetCount(), 0);
    EXPECT_EQ(none.GetRouteSet(0), "");
    EXPECT_EQ(none.GetRouteSet(-3), "");
    EXPECT_THROW(none.GetRtpMap(0), Error);

    // One Record-Route with one entry and one payload, so index 0 is the only valid index in each
    // list.
    TSipMessage m(Msg({"Record-Route: <sip:p>", "m=audio 1 RTP/AVP 8"}));
    EXPECT_EQ(m.GetRtpMap(0), 8);
    EXPECT_THROW(m.GetRtpMap(1), Error);
    EXPECT_THROW(m.GetRtpMap(-1), Error);
    EXPECT_EQ(m.GetRouteSet(0), "<sip:p>");
    EXPECT_THROW(m.GetRouteSet(1), Error);
    EXPECT_THROW(m.GetRouteSet(-1), Error);
}

// A body of 150000 characters after the request line and blank line keeps only its first 100000.
TEST(TSipMessage, BodyIsCappedAt100000Characters)
{
    std::string body(150000, 'b');
    TSipMessage m("MESSAGE sip:a@h SIP/2.0\r\n\r\n" + body);
    EXPECT_EQ(m.Sdp, std::string(100000, 'b'));
}

TEST(TSipMessage, FieldsSurviveCopyAndMove)
{
    // The message carries a Call-ID, one route and one payload, so plain strings and both lists
    // all pass through the copy and the move.
    TSipMessage a(Msg({"Record-Route: <sip:p>", "m=audio 1 RTP/AVP 8", "Call-ID: id"}));
    TSipMessage b = a;
    // a is moved from after b has been copied from it; only b and c are read afterwards.
    TSipMessage c = std::move(a);
    for (const TSipMessage* m : {&b, &c}) {
        EXPECT_EQ(m->CallID, "id");
        EXPECT_EQ(m->GetRtpMap(0), 8);
        EXPECT_EQ(m->GetRouteSet(0), "<sip:p>");
    }
}

// Many repeated headers must not make parsing quadratic or lose any of them.
TEST(TSipMessage, ManyRepeatedHeadersKeepEveryPiece)
{
    // 20000 rounds, each adding a CSeq line with no blank and a Via line. The CSeq line is taken
    // whole as Method and adds 6 characters, like "CSeq:3". The Via line keeps its text plus CR LF
    // and adds 8.
    std::string text;
    for (int i = 0; i < 20000; ++i)
        text += "CSeq:" + std::to_string(i % 10) + "\r\nVia: v\r\n";
    TSipMessage m(text);
    // Method grows by prepending, so the last round, i = 19999 giving 9, comes first, followed by
    // 19998 giving 8.
    ASSERT_EQ(m.Method.size(), 20000u * 6);
    EXPECT_EQ(m.Method.substr(0, 12), "CSeq:9CSeq:8");
    // Via keeps every line: 20000 lines of 8 characters each.
    EXPECT_EQ(m.Via.size(), 20000u * 8);
}

}  // namespace
}  // namespace quorel
