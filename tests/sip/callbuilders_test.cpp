// The texts of the call requests, the call responses and both SDP bodies, line by line in
// wire order, and the digest credentials they carry.
#include <gtest/gtest.h>

#include "media/codecs.h"
#include "sip/call.h"
#include "sip/callrequests.h"
#include "sip/callresponses.h"
#include "sip/md5.h"
#include "sip/sdp.h"
#include "sip/sipmessage.h"
#include "support/sippeer.h"

namespace quorel {
namespace {

using test::MakeTestAccount;

// A codec that fixes only the payload type, which is all the SDP builders read. It reports 160
// samples per frame, and encoding and decoding produce nothing.
class TFixedCodec : public IAudioCodec {
public:
    explicit TFixedCodec(int32_t APayloadType) : FPayloadType(APayloadType) {}
    int32_t GetFrameSize() override { return 160; }
    int32_t GetPayloadType() override { return FPayloadType; }
    int32_t Decode(const uint8_t*, int16_t*, int32_t) override { return 0; }
    int32_t Encode(const int16_t*, uint8_t*) override { return 0; }

private:
    int32_t FPayloadType;
};

// An outgoing call to 100 from alice, with fixed identifiers.
struct TCallBuilderTest : ::testing::Test {
    std::shared_ptr<TAccount> account = MakeTestAccount();
    // The handler is null, since building message texts sends no notifications.
    std::shared_ptr<TCall> call = std::make_shared<TCall>(account, "cid1", nullptr);

    // Fixed identifiers make every message text exact. CSeq 7 is the INVITE's number, and session
    // ID 4321 appears in each "o=" line. Port 22000 appears in each "m=audio" line.
    void SetUp() override
    {
        call->SetLocalTag("ltag");
        call->SetBranch("z9hG4bKbr1");
        call->SetRemoteURI("sip:100@example.org");
        call->SetRemoteUser("100");
        call->SetLocalURI("sip:alice@example.org");
        call->SetLocalSeqNum(7);
        call->SetSessionID(4321);
        call->SetLocalRtpPort(22000);
    }

    // Answered: the peer's tag, contact and a route set of two entries.
    void Establish()
    {
        call->SetRemoteTag("rtag");
        call->SetRemoteTarget("sip:100@198.51.100.7:5062");
        // The route set holds two entries, p1 and p2. An outgoing call writes them as one Route
        // line in reverse order, p2 first.
        call->SetRouteSet(
            TSipMessage("SIP/2.0 200 OK\r\nRecord-Route: <sip:p1;lr>\r\nRecord-Route: <sip:p2;lr>\r\n"
                        "CSeq: 7 INVITE\r\n\r\n"));
    }

    // The status in Res chooses the credentials header: 401 and 403 give Authorization, while 407
    // and an empty status give Proxy-Authorization. With an opaque set, the tests expect it to
    // double as the client nonce.
    void Challenge(const std::string& Res, const std::string& Qop, const std::string& Opaque = "")
    {
        call->SetRes(Res);
        call->SetRealm("lab");
        call->SetNonce("n0nce");
        call->SetQop(Qop);
        call->SetOpaque(Opaque);
    }

    std::string Offer(const std::string& Mode, const std::string& Address, int Version)
    {
        return "v=0\r\no=- 4321 " + std::to_string(Version) +
               " IN IP4 192.0.2.10\r\ns=Kelmar SIP\r\n"
               "c=IN IP4 " +
               Address +
               "\r\nt=0 0\r\nm=audio 22000 RTP/AVP 0 8 3 101\r\n"
               "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\na=ptime:20\r\na=" +
               Mode + "\r\n";
    }

    // Target and Routes differ for a re-INVITE, which follows the dialog's route set.
    std::string InviteHead(const std::string& ToTag, const std::string& Target = "sip:100@example.org",
                           const std::string& Routes = "")
    {
        // The header lines are in wire order. Routes sits between Via and CSeq, and the initial
        // request has an empty ToTag.
        return "INVITE " + Target +
               " SIP/2.0\r\n"
               "From: <sip:alice@example.org>;tag=ltag\r\n"
               "To: <sip:100@example.org>" +
               ToTag +
               "\r\n"
               "Via: SIP/2.0/UDP 192.0.2.10:5075;rport;branch=z9hG4bKbr1\r\n" +
               Routes +
               "CSeq: 7 INVITE\r\n"
               "Call-ID: cid1\r\n"
               "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, INFO, MESSAGE\r\n"
               "Contact: <sip:alice@192.0.2.10:5075>\r\n"
               "Max-Forwards: 70\r\n";
    }
};

// Text with the top Via's branch written as "z9hG4bKNEW" when it is a new one (not the
// call's z9hG4bKbr1), so that exact bytes can be compared around a random branch.
std::string MaskNewBranch(std::string Text)
{
    // Only the first branch parameter is looked at, which is the top Via's. Its value ends at the
    // next ';' or CR. For example "branch=z9hG4bKa7f;rport" becomes "branch=z9hG4bKNEW;rport",
    // while "branch=z9hG4bKbr1" is left as it is.
    const std::string key = "branch=z9hG4bK";
    const size_t at = Text.find(key);
    if (at == std::string::npos)
        return Text;
    const size_t start = at + key.size();
    const size_t end = Text.find_first_of(";\r", start);
    if (Text.compare(start, end - start, "br1") != 0)
        Text.replace(start, end - start, "NEW");
    return Text;
}

std::string Body(const std::string& Message)
{
    // The body starts after the first empty line: 4 skips the CR LF CR LF that ends the headers.
    return Message.substr(Message.find("\r\n\r\n") + 4);
}

std::string ContentLength(const std::string& Message)
{
    // 16 is the length of "Content-Length: ", so the value runs from there to the line's CR LF.
    const auto at = Message.find("Content-Length: ") + 16;
    return Message.substr(at, Message.find("\r\n", at) - at);
}

TEST_F(TCallBuilderTest, InitialInviteCarriesTheOffer)
{
    const std::string sdp = Offer("sendrecv", "192.0.2.10", 0);
    // The offer lists the codecs given, "0 8 3". Content-Length is the offer's own byte count.
    EXPECT_EQ(BuildInviteRequest(*call, "0 8 3"), InviteHead("") + "Content-Type: application/sdp\r\nContent-Length: " +
                                                      std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
    // The lines add up as 5 + 30 + 14 + 21 + 7 + 33 + 35 + 17 + 12 + 12 = 186.
    EXPECT_EQ(sdp.size(), 186u) << "ten SDP lines, CR LF included";
}

// The re-INVITE goes to the peer's contact along the route set, as every request within
// the dialog must for a proxy to pass it on.
TEST_F(TCallBuilderTest, HoldReInviteOffersSendOnlyFromNowhereAlongTheRouteSet)
{
    // Hold is a re-INVITE in the dialog. It goes to the peer's contact, carries the peer's tag in
    // To, and follows the route set in reverse.
    Establish();
    call->SetSendRecv("sendonly");
    // Session number 1 becomes the version in the "o=" line. The held offer's "c=" address is
    // 0.0.0.0.
    call->SetSessionNo(1);
    const std::string invite = BuildInviteRequest(*call, "0 8 3");
    EXPECT_EQ(invite.substr(0, invite.find("Content-Type")),
              InviteHead(";tag=rtag", "sip:100@198.51.100.7:5062", "Route: <sip:p2;lr>,<sip:p1;lr>\r\n"));
    EXPECT_EQ(Body(invite), Offer("sendonly", "0.0.0.0", 1));
}

// A peer cannot know what a dynamic number means without its "a=rtpmap" line: one for
// each we offer, in the order of the media line, before telephone-event's.
TEST_F(TCallBuilderTest, OfferBindsEveryDynamicPayloadTypeItLists)
{
    // Payload type 110 is only named in the output if a codec is registered under it. Types 0, 8
    // and 3 get no "a=rtpmap" line, because their meaning is fixed.
    ASSERT_TRUE(IsCodecRegistered(110));
    EXPECT_EQ(BuildSdpOffer(*call, "110 0 8 3"),
              "v=0\r\no=- 4321 0 IN IP4 192.0.2.10\r\ns=Kelmar SIP\r\nc=IN IP4 192.0.2.10\r\nt=0 0\r\n"
              "m=audio 22000 RTP/AVP 110 0 8 3 101\r\na=rtpmap:110 speex/8000\r\n"
              "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\na=ptime:20\r\na=sendrecv\r\n");
}

TEST_F(TCallBuilderTest, AnswerNamesTheCallsCodecOnly)
{
    // The answer names only the call's own codec, type 8, and then 101. It allows events 0-16
    // where the offer allows 0-15. It has no ptime line.
    call->SetAudioCodec(std::make_shared<TFixedCodec>(8));
    call->SetSendRecv("sendonly");  // the answer never copies the hold mode
    EXPECT_EQ(BuildSdpAnswer(*call),
              "v=0\r\no=- 4321 0 IN IP4 192.0.2.10\r\ns=Kelmar SIP\r\nc=IN IP4 192.0.2.10\r\nt=0 0\r\n"
              "m=audio 22000 RTP/AVP 8 101\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-16\r\n"
              "a=sendrecv\r\n");
    // A mapped address also replaces the local one in the origin line of the offer.
    account->SetMappedLocalIP("203.0.113.5");
    EXPECT_NE(BuildSdpOffer(*call, "0").find("o=- 4321 0 IN IP4 203.0.113.5\r\n"), std::string::npos);
}

TEST_F(TCallBuilderTest, CredentialsHeaderFollowsTheStoredStatus)
{
    struct TCase {
        const char* Res;
        const char* Header;
    };
    // Each status is checked against INVITE, CANCEL and REFER, since all three builders choose the
    // header the same way.
    for (const TCase& c : {TCase{"401", "Authorization: "}, TCase{"403", "Authorization: "},
                           TCase{"407", "Proxy-Authorization: "}, TCase{"", "Proxy-Authorization: "}}) {
        Challenge(c.Res, "");
        for (const std::string& text :
             {BuildAuthInviteRequest(*call, "0"), BuildCancelRequest(*call), BuildAuthReferRequest(*call, "200")}) {
            EXPECT_NE(text.find("\r\n" + std::string(c.Header) + "Digest "), std::string::npos) << c.Res << "\n"
                                                                                                << text;
        }
    }
}

TEST_F(TCallBuilderTest, InviteWithoutQopUsesTheShortDigest)
{
    Challenge("407", "");
    const std::string invite = BuildAuthInviteRequest(*call, "0 8 3");
    // Without qop the response is MD5(HA1:nonce:HA2). HA2 hashes the method and "sip:" plus the
    // remote user at the account's server.
    const std::string response = MD5Hex(MD5Hex("alice:lab:secret") + ":n0nce:" + MD5Hex("INVITE:sip:100@example.org"));
    const std::string line =
        "Proxy-Authorization: Digest username=\"alice\",realm=\"lab\",nonce=\"n0nce\","
        "uri=\"sip:100@example.org\",response=\"" +
        response + "\",algorithm=MD5\r\n";
    EXPECT_EQ(invite.substr(0, invite.find("Content-Type")), InviteHead("") + line);
    // The builder keeps the credentials line it wrote in the call, so later requests can read it
    // back.
    EXPECT_EQ(call->GetAutLine(), line);
    // Without qop no client nonce is made, so the opaque stays empty.
    EXPECT_EQ(call->GetOpaque(), "") << "no client nonce without qop";
}

TEST_F(TCallBuilderTest, QopInviteMakesAClientNonceThatTheAckReuses)
{
    // With qop and an empty opaque, the builder makes a client nonce of 32 lower-case hex digits.
    // It stores that nonce as the call's opaque.
    Challenge("401", "auth");
    const std::string invite = BuildAuthInviteRequest(*call, "0");
    const std::string cnonce = call->GetOpaque();
    ASSERT_EQ(cnonce.size(), 32u);
    EXPECT_EQ(cnonce.find_first_not_of("0123456789abcdef"), std::string::npos);
    const std::string response =
        DigestResponse("INVITE", "100", "example.org", "alice", "lab", "secret", "auth", "n0nce", cnonce, "");
    // In the INVITE the parameters run response, cnonce, nc, qop, and the nonce count starts at
    // 00000001.
    EXPECT_NE(invite.find("response=\"" + response + "\",cnonce=\"" + cnonce +
                          "\",nc=00000001,qop=\"auth\",algorithm=MD5\r\n"),
              std::string::npos)
        << invite;

    // The answer carries CSeq 8, so the ACK that follows it takes 8 and not the call's 7.
    const TSipMessage ok(
        "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 192.0.2.10:5075;rport;branch=z9hG4bKbr1\r\n"
        "From: <sip:alice@example.org>;tag=ltag\r\nTo: <sip:100@example.org>;tag=rtag\r\n"
        "Call-ID: cid1\r\nCSeq: 8 INVITE\r\nContact: <sip:100@198.51.100.7:5062>\r\n\r\n");
    // The ACK's digest covers the peer's contact, because that is its request URI.
    const std::string ackResponse =
        DigestResponseForUri("ACK", "sip:100@198.51.100.7:5062", "alice", "lab", "secret", "auth", "n0nce", cnonce, "");
    // The ACK reuses the INVITE's client nonce, writes it again as the opaque, and orders qop
    // before cnonce. Its Via carries a new branch and a bare rport.
    EXPECT_EQ(MaskNewBranch(BuildAuthAckRequest(*call, ok)),
              "ACK sip:100@198.51.100.7:5062 SIP/2.0\r\n"
              "Via: SIP/2.0/UDP 192.0.2.10:5075;rport;branch=z9hG4bKNEW\r\n"
              "Max-Forwards: 70\r\n"
              "From: <sip:alice@example.org>;tag=ltag\r\n"
              "To: <sip:100@example.org>;tag=rtag\r\n"
              "Call-ID: cid1\r\n"
              "Contact: <sip:alice@192.0.2.10:5075>\r\n"
              "CSeq: 8 ACK\r\n"
              "Authorization: Digest username=\"alice\",realm=\"lab\",nonce=\"n0nce\","
              "uri=\"sip:100@198.51.100.7:5062\",response=\"" +
                  ackResponse + "\",qop=\"auth\",cnonce=\"" + cnonce + "\",nc=00000001,opaque=\"" + cnonce +
                  "\",algorithm=MD5\r\n"
                  "Content-Length: 0\r\n\r\n");
}

// A number dialled with its own domain: the server checks the response against the uri of the
// line, so the digest must cover that uri and not the number at the account's server.
TEST_F(TCallBuilderTest, DigestCoversTheUriWrittenForANumberWithItsOwnDomain)
{
    // The dialled user carries its own domain, and the request line names that domain and not the
    // account's server.
    call->SetRemoteURI("sip:200@other.example");
    call->SetRemoteUser("200@other.example");
    for (const char* qop : {"", "auth"}) {
        // The opaque "c0ffee" serves as the client nonce when qop is set, so the expected digest
        // uses it too.
        Challenge("407", qop, "c0ffee");
        for (const auto& [method, text] :
             {std::pair{"INVITE", BuildAuthInviteRequest(*call, "0")}, std::pair{"CANCEL", BuildCancelRequest(*call)},
              std::pair{"REFER", BuildAuthReferRequest(*call, "300")}}) {
            const std::string expected = DigestResponseForUri(method, "sip:200@other.example", "alice", "lab", "secret",
                                                              qop, "n0nce", "c0ffee", "");
            EXPECT_NE(text.find(",uri=\"sip:200@other.example\",response=\"" + expected + "\""), std::string::npos)
                << method << " qop=" << qop << "\n"
                << text;
        }
    }
}

// A server checks the digest against the Request-URI: every request with credentials names,
// and hashes, the URI of its own request line, before the dialog and inside it.
TEST_F(TCallBuilderTest, CredentialsCoverTheRequestLineUri)
{
    const TSipMessage ok(
        "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 192.0.2.10:5075;branch=z9hG4bKbr1\r\n"
        "From: <sip:alice@example.org>;tag=ltag\r\nTo: <sip:100@example.org>;tag=rtag\r\n"
        "Call-ID: cid1\r\nCSeq: 7 INVITE\r\nContact: <sip:100@198.51.100.7:5062>\r\n\r\n");
    // The second pass adds the dialog, which moves the request URI to the peer's contact and adds
    // the route set.
    for (const bool inDialog : {false, true}) {
        if (inDialog)
            Establish();
        Challenge("407", "");
        // Challenge runs before these builders, so each of them starts from the same stored
        // challenge.
        const std::pair<std::string, std::string> requests[] = {
            {"INVITE", BuildAuthInviteRequest(*call, "0")},
            {"ACK", BuildAuthAckRequest(*call, ok)},
            {"CANCEL", BuildCancelRequest(*call)},
            {"REFER", BuildAuthReferRequest(*call, "300")},
        };
        for (const auto& [method, text] : requests) {
            // The request URI starts after the method and its blank. For CANCEL that is position
            // 7, and it runs up to " SIP/2.0".
            const size_t start = method.size() + 1;
            const std::string uri = text.substr(start, text.find(" SIP/2.0\r\n") - start);
            // RFC 2617 without qop: MD5(MD5(user:realm:password):nonce:MD5(method:uri)).
            const std::string expected = MD5Hex(MD5Hex("alice:lab:secret") + ":n0nce:" + MD5Hex(method + ":" + uri));
            EXPECT_NE(text.find(",uri=\"" + uri + "\",response=\"" + expected + "\""), std::string::npos)
                << method << (inDialog ? " in the dialog\n" : "\n") << text;
        }
    }
}

TEST_F(TCallBuilderTest, AckOfAnAnswerFollowsTheRouteSet)
{
    Establish();
    const TSipMessage ok(
        "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 192.0.2.10:5075;branch=z9hG4bKbr1\r\n"
        "Record-Route: <sip:p1;lr>\r\nRecord-Route: <sip:p2;lr>\r\n"
        "From: <sip:alice@example.org>;tag=ltag\r\nTo: <sip:100@example.org>;tag=rtag\r\n"
        "Call-ID: cid1\r\nCSeq: 7 INVITE\r\nContact: <sip:100@198.51.100.7:5062>\r\n\r\n");
    // The ACK of a 2xx is a request of its own, built from the call. It gets a new branch and
    // follows the route set in reverse, as the BYE does.
    const std::string ack = MaskNewBranch(BuildAuthAckRequest(*call, ok));
    EXPECT_EQ(ack.substr(0, ack.find("Max-Forwards")),
              "ACK sip:100@198.51.100.7:5062 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.10:5075;rport;branch=z9hG4bKNEW\r\n"
              "Route: <sip:p2;lr>,<sip:p1;lr>\r\n");
    // The ACK of a refusal belongs to the INVITE's transaction: its Via, no route.
    const std::string refusalAck = BuildAckRequest(ok);
    EXPECT_EQ(refusalAck.find("Route:"), std::string::npos);
    EXPECT_NE(refusalAck.find("\r\nVia: SIP/2.0/UDP 192.0.2.10:5075;branch=z9hG4bKbr1\r\n"), std::string::npos);
}

TEST_F(TCallBuilderTest, AuthIntHashesExactlyTheOffer)
{
    Challenge("407", "auth-int", "given");
    const std::string invite = BuildAuthInviteRequest(*call, "0 8");
    const std::string response = DigestResponse("INVITE", "100", "example.org", "alice", "lab", "secret", "auth-int",
                                                "n0nce", "given", Body(invite));
    EXPECT_NE(invite.find("response=\"" + response +
                          "\",qop=\"auth-int\",cnonce=\"given\",nc=00000001,"
                          "opaque=\"given\",algorithm=MD5"),
              std::string::npos)
        << invite;
    EXPECT_EQ(ContentLength(invite), std::to_string(Body(invite).size()));
}

TEST_F(TCallBuilderTest, AckGoesToTheContactOrElseToTheToUri)
{
    // The compact "f:" header and both Via lines are copied exactly, in the order of the response.
    const std::string head =
        "SIP/2.0 486 Busy here\r\n"
        "Via: SIP/2.0/UDP 192.0.2.10:5075;rport=5075;branch=z9hG4bKbr1\r\n"
        "Via: SIP/2.0/UDP 10.1.1.1;branch=z9hG4bKx\r\n"
        "f: <sip:alice@example.org>;tag=ltag\r\n"
        "To: <sip:100@example.org:5070;user=phone>;tag=rtag\r\n"
        "Call-ID: cid1\r\nCSeq: 7 INVITE\r\n";
    const std::string rest =
        "Via: SIP/2.0/UDP 192.0.2.10:5075;rport=5075;branch=z9hG4bKbr1\r\n"
        "Via: SIP/2.0/UDP 10.1.1.1;branch=z9hG4bKx\r\n"
        "Max-Forwards: 70\r\n"
        "f: <sip:alice@example.org>;tag=ltag\r\n"
        "To: <sip:100@example.org:5070;user=phone>;tag=rtag\r\n"
        "Call-ID: cid1\r\nCSeq: 7 ACK\r\nContent-Length: 0\r\n\r\n";
    // With a Contact, the ACK goes to the Contact's URI.
    EXPECT_EQ(BuildAckRequest(TSipMessage(head + "Contact: <sip:100@198.51.100.7>\r\n\r\n")),
              "ACK sip:100@198.51.100.7 SIP/2.0\r\n" + rest);
    // Without a Contact, the ACK goes to the To URI without brackets and tag, keeping port 5070
    // and ";user=phone".
    EXPECT_EQ(BuildAckRequest(TSipMessage(head + "\r\n")),
              "ACK sip:100@example.org:5070;user=phone SIP/2.0\r\n" + rest);
}

TEST_F(TCallBuilderTest, ByeFollowsTheRouteSetToTheRemoteTarget)
{
    Establish();
    // The BYE keeps the call's branch z9hG4bKbr1. It writes To before From and takes CSeq 7 from
    // the call.
    EXPECT_EQ(BuildByeRequest(*call),
              "BYE sip:100@198.51.100.7:5062 SIP/2.0\r\n"
              "Via: SIP/2.0/UDP 192.0.2.10:5075;rport;branch=z9hG4bKbr1\r\n"
              "Route: <sip:p2;lr>,<sip:p1;lr>\r\n"
              "To: <sip:100@example.org>;tag=rtag\r\n"
              "From: <sip:alice@example.org>;tag=ltag\r\n"
              "Call-ID: cid1\r\nMax-Forwards: 70\r\nCSeq: 7 BYE\r\nContent-Length: 0\r\n\r\n");
}

// The caller visits the proxies in the reverse of the order their Record-Route entries
// arrived in; the callee in that order.
TEST_F(TCallBuilderTest, RouteSetOrderFollowsTheSideOfTheDialog)
{
    Establish();
    const std::string outgoing = BuildByeRequest(*call);
    EXPECT_NE(outgoing.find("\r\nRoute: <sip:p2;lr>,<sip:p1;lr>\r\nTo: "), std::string::npos) << outgoing;
    // An incoming call writes one Route line per entry, in the order stored, p1 first.
    call->SetCallType(ctIncoming);
    const std::string incoming = BuildByeRequest(*call);
    EXPECT_NE(incoming.find("\r\nRoute: <sip:p1;lr>\r\nRoute: <sip:p2;lr>\r\nTo: "), std::string::npos) << incoming;
}

TEST_F(TCallBuilderTest, CancelOfAnUnchallengedCallCarriesEmptyCredentials)
{
    // A display name set on the account appears quoted in From.
    account->SetName("Alice");
    // With no challenge stored, realm and nonce are empty, yet a digest is still computed over
    // them.
    const std::string response = DigestResponse("CANCEL", "100", "example.org", "alice", "", "secret", "", "", "", "");
    // In CANCEL the call's branch comes before rport, so the CANCEL matches the INVITE it cancels.
    EXPECT_EQ(BuildCancelRequest(*call),
              "CANCEL sip:100@example.org SIP/2.0\r\n"
              "Via: SIP/2.0/UDP 192.0.2.10:5075;branch=z9hG4bKbr1;rport\r\n"
              "From: \"Alice\" <sip:alice@example.org>;tag=ltag\r\n"
              "To: <sip:100@example.org>\r\n"
              "Call-ID: cid1\r\nCSeq: 7 CANCEL\r\n"
              "Proxy-Authorization: Digest username=\"alice\",realm=\"\",nonce=\"\",uri=\"sip:100@example.org\","
              "response=\"" +
                  response +
                  "\",algorithm=MD5\r\n"
                  "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n");
    // A stored Via (from a provisional answer) is used as it stands.
    call->SetVia("Via: SIP/2.0/UDP 192.0.2.10:5075;received=1.2.3.4;branch=z9hG4bKbr1\r\n");
    // A Via stored from a provisional answer replaces the one the builder would write, including
    // received=.
    EXPECT_NE(BuildCancelRequest(*call).find(
                  "\r\nVia: SIP/2.0/UDP 192.0.2.10:5075;received=1.2.3.4;branch=z9hG4bKbr1\r\nFrom"),
              std::string::npos);
}

TEST_F(TCallBuilderTest, ReferNamesTheTargetAtTheServerAndFollowsTheRouteSet)
{
    Establish();
    // REFER gets a new branch placed before rport. It goes to the peer's contact along the route
    // set in reverse.
    const std::string head =
        "REFER sip:100@198.51.100.7:5062 SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 192.0.2.10:5075;branch=z9hG4bKNEW;rport\r\n"
        "Route: <sip:p2;lr>,<sip:p1;lr>\r\n"
        "From: <sip:alice@example.org>;tag=ltag\r\n"
        "To: <sip:100@example.org>;tag=rtag\r\n"
        "Call-ID: cid1\r\n";
    // Refer-To puts the number "200" at the account's server.
    const std::string tail =
        "Refer-To: <sip:200@example.org>\r\n"
        "Referred-By: <sip:alice@example.org>\r\n"
        "Contact: <sip:alice@192.0.2.10:5075>\r\n"
        "CSeq: 7 REFER\r\nContent-Length: 0\r\n\r\n";
    EXPECT_EQ(MaskNewBranch(BuildReferRequest(*call, "200")), head + tail);

    // REFER with qop writes empty cnonce and opaque values, and its digest uses an empty client
    // nonce.
    Challenge("407", "auth");  // no client nonce is made for REFER
    const std::string response =
        DigestResponseForUri("REFER", "sip:100@198.51.100.7:5062", "alice", "lab", "secret", "auth", "n0nce", "", "");
    EXPECT_EQ(MaskNewBranch(BuildAuthReferRequest(*call, "200")),
              head +
                  "Proxy-Authorization: Digest username=\"alice\",realm=\"lab\",nonce=\"n0nce\","
                  "uri=\"sip:100@198.51.100.7:5062\",response=\"" +
                  response + "\",qop=\"auth\",cnonce=\"\",nc=00000001,opaque=\"\",algorithm=MD5\r\n" + tail);
    // REFER leaves the stored opaque empty, unlike the INVITE with qop.
    EXPECT_EQ(call->GetOpaque(), "");
}

TEST_F(TCallBuilderTest, InfoCarriesOneDigitAsDtmfRelayAlongTheRouteSet)
{
    Establish();
    // The body "Signal=5" CR LF "Duration=160" CR LF is 10 + 14 = 24 bytes.
    const std::string info = BuildInfoDtmfRequest(*call, "5");
    const std::string via = "Via: SIP/2.0/UDP 192.0.2.10:5075;branch=z9hG4bK";
    ASSERT_EQ(info.find("INFO sip:100@198.51.100.7:5062 SIP/2.0\r\n" + via), 0u);
    // 40 is the length of the request line, CR LF included. The search thus starts inside the
    // random branch and finds the end of the Via line.
    const auto rest = info.find("\r\n", 40 + via.size()) + 2;
    EXPECT_EQ(info.substr(rest),
              "Route: <sip:p2;lr>,<sip:p1;lr>\r\n"
              "From: <sip:alice@example.org>;tag=ltag\r\n"
              "To: <sip:100@example.org>;tag=rtag\r\n"
              "Call-ID: cid1\r\nCSeq: 7 INFO\r\nMax-Forwards: 70\r\n"
              "Contact: <sip:alice@192.0.2.10:5075>\r\n"
              "Content-Type: application/dtmf-relay\r\nContent-Length: 24\r\n\r\n"
              "Signal=5\r\nDuration=160\r\n");
    // The compared prefix includes the branch, so two INFO texts differ there.
    EXPECT_NE(BuildInfoDtmfRequest(*call, "5").substr(0, rest), info.substr(0, rest)) << "a fresh branch each time";
}

// An incoming call as the engine stores it from the INVITE.
struct TCallResponseTest : TCallBuilderTest {
    void SetUp() override
    {
        TCallBuilderTest::SetUp();
        // The INVITE's Via lines are stored together and copied into each response unchanged.
        call->SetVia(
            "Via: SIP/2.0/UDP 198.51.100.1;branch=z9hG4bKp\r\nVia: SIP/2.0/UDP 198.51.100.7:5062;branch=z9hG4bKu\r\n");
        call->SetLocalURI("sip:alice@example.org");
        call->SetRemoteURI("sip:bob@example.org");
        call->SetRemoteTag("btag");
        call->SetFromAddr("From: \"Bob\" <sip:bob@example.org>;tag=btag");
        // The compact "t:" header and the quoted From are kept as received, for the 200 to copy.
        call->SetToAddr("t: <sip:alice@example.org>");
        // Responses answer the INVITE's CSeq 42, not the call's own 7.
        call->SetRemoteSeqNum(42);
        call->SetRouteSet(
            TSipMessage("INVITE sip:alice@x SIP/2.0\r\nRecord-Route: <sip:p1;lr>\r\n"
                        "CSeq: 42 INVITE\r\n\r\n"));
    }

    // For status and redirect responses, To is rebuilt from the local URI with the local tag. From
    // is rebuilt from the remote URI and tag, without the display name.
    const std::string head =
        "Via: SIP/2.0/UDP 198.51.100.1;branch=z9hG4bKp\r\n"
        "Via: SIP/2.0/UDP 198.51.100.7:5062;branch=z9hG4bKu\r\n"
        "To: <sip:alice@example.org>;tag=ltag\r\n"
        "From: <sip:bob@example.org>;tag=btag\r\n"
        "Record-Route: <sip:p1;lr>\r\n"
        "Call-ID: cid1\r\nCSeq: 42 INVITE\r\n";
};

TEST_F(TCallResponseTest, StatusAndRedirectAnswerTheInvite)
{
    EXPECT_EQ(BuildCallResponse(*call, "486 Busy here"),
              "SIP/2.0 486 Busy here\r\n" + head + "Content-Length: 0\r\n\r\n");
    // The redirect's Contact puts "200" at the account's server.
    EXPECT_EQ(
        BuildRedirectResponse(*call, "200"),
        "SIP/2.0 302 Moved Temporarily\r\n" + head +
            "Contact: <sip:200@example.org>\r\n"
            "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, INFO, MESSAGE\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(TCallResponseTest, OkCarriesTheAnswerAndTheInvitesOwnHeaderLines)
{
    call->SetAudioCodec(std::make_shared<TFixedCodec>(8));
    const std::string sdp = BuildSdpAnswer(*call);
    // Unlike the status responses, the 200 copies the stored "t:" and From lines, display name
    // included, and appends the local tag to To.
    EXPECT_EQ(BuildInviteOkResponse(*call),
              "SIP/2.0 200 OK\r\n"
              "Via: SIP/2.0/UDP 198.51.100.1;branch=z9hG4bKp\r\n"
              "Via: SIP/2.0/UDP 198.51.100.7:5062;branch=z9hG4bKu\r\n"
              "t: <sip:alice@example.org>;tag=ltag\r\n"
              "From: \"Bob\" <sip:bob@example.org>;tag=btag\r\n"
              "Record-Route: <sip:p1;lr>\r\n"
              "Call-ID: cid1\r\nCSeq: 42 INVITE\r\n"
              "Contact: <sip:alice@192.0.2.10:5075>\r\n"
              "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, INFO, MESSAGE\r\n"
              "Content-Type: application/sdp\r\nContent-Length: " +
                  std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
    // The answer offers only the call's codec, type 8, followed by 101.
    EXPECT_NE(sdp.find("m=audio 22000 RTP/AVP 8 101\r\n"), std::string::npos);
}

}  // namespace
}  // namespace quorel
