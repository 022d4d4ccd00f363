// Echo responses copy the request's headers verbatim, in each builder's order.
#include <gtest/gtest.h>

#include "sip/sipmessage.h"
#include "sip/sipresponses.h"

namespace quorel {
namespace {

// Built once and shared by the cases; it mixes compact names (v, f, t, i) with full ones and lists
// two routes in one Record-Route line.
const TSipMessage& Request()
{
    static const TSipMessage msg(
        "OPTIONS sip:100@127.0.0.1 SIP/2.0\r\n"
        "v: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bKa\r\n"
        "Via: SIP/2.0/UDP 10.0.0.2;branch=z9hG4bKb\r\n"
        "f: <sip:200@10.0.0.1>;tag=ft\r\n"
        "t: <sip:100@127.0.0.1>\r\n"
        "Record-Route: <sip:p1;lr>, <sip:p2;lr>\r\n"
        "i: cid-1\r\n"
        "CSeq: 12 OPTIONS\r\n"
        "Content-Length: 0\r\n\r\n");
    return msg;
}

// Both Via lines are copied as received, compact name included.
constexpr const char* kVia =
    "v: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bKa\r\nVia: SIP/2.0/UDP 10.0.0.2;branch=z9hG4bKb\r\n";
constexpr const char* kFrom = "f: <sip:200@10.0.0.1>;tag=ft\r\n";
constexpr const char* kTo = "t: <sip:100@127.0.0.1>\r\n";
// The single request line with two routes comes back as one Record-Route line per route.
constexpr const char* kRoutes = "Record-Route: <sip:p1;lr>\r\nRecord-Route: <sip:p2;lr>\r\n";
constexpr const char* kEnd = "Content-Length: 0\r\n\r\n";

// Each builder has its own line order. The 180 and the OPTIONS answer put To before From, 200 OK
// puts From first, the OPTIONS answer places Call-ID after Accept and Allow, and the 488 copies no
// Record-Route.
TEST(EchoResponses, KeepEachBuildersLineOrder)
{
    // Call-ID is written under its full name although the request used "i".
    const std::string ids = "Call-ID: cid-1\r\nCSeq: 12 OPTIONS\r\n";
    const std::pair<std::string, std::string> cases[] = {
        {BuildResponse(Request(), "180 Ringing"),
         std::string("SIP/2.0 180 Ringing\r\n") + kVia + kTo + kFrom + kRoutes + ids + kEnd},
        {BuildOkResponse(Request()), std::string("SIP/2.0 200 OK\r\n") + kVia + kFrom + kTo + kRoutes + ids + kEnd},
        {BuildOptionsResponse(Request()),
         std::string("SIP/2.0 200 OK\r\n") + kVia + kTo + kFrom + kRoutes + "CSeq: 12 OPTIONS\r\n" +
             "Accept: application/sdp\r\n"
             "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, INFO, MESSAGE\r\n"
             "Call-ID: cid-1\r\n" +
             kEnd},
        {BuildNotAcceptableResponse(Request()),
         std::string("SIP/2.0 488 Not Acceptable Here\r\n") + kVia + kFrom + kTo + ids + kEnd},
    };
    for (const auto& [built, expected] : cases)
        EXPECT_EQ(built, expected);
}

TEST(EchoResponses, EmptyRequestGivesEmptyValuesNotACrash)
{
    const TSipMessage empty("");
    // Missing headers yield empty lines, and CSeq comes out as "CSeq:  " with an empty number and
    // method.
    EXPECT_EQ(BuildOkResponse(empty), "SIP/2.0 200 OK\r\n\r\n\r\nCall-ID: \r\nCSeq:  \r\nContent-Length: 0\r\n\r\n");
}

}  // namespace
}  // namespace quorel
