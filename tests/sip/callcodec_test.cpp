// The codec agreed from a peer's offer or answer: static payload types by number, dynamic
// ones by the encoding their "a=rtpmap" line names, in the forms other phones write.
#include <gtest/gtest.h>

#include "media/codecs.h"
#include "sip/call.h"
#include "sip/callcodec.h"
#include "sip/sdp.h"
#include "sip/sipmessage.h"
#include "support/sippeer.h"

namespace quorel {
namespace {

// An INVITE whose body is Sdp.
TSipMessage Offer(const std::string& Sdp)
{
    // Content-Length is computed from Sdp.size(), so the message's body is exactly the SDP text.
    return TSipMessage(
        "INVITE sip:100@127.0.0.1 SIP/2.0\r\nCSeq: 1 INVITE\r\nContent-Type: application/sdp\r\n"
        "Content-Length: " +
        std::to_string(Sdp.size()) + "\r\n\r\n" + Sdp);
}

// The session-level lines that come before each case's media section; every case's Sdp is appended
// to them.
const std::string kHead = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";

// One offer with the choice it should produce. PayloadType is the registry's codec number and
// Number is the one the peer uses on the wire; -1 in both means no codec was agreed.
struct TChoiceCase {
    const char* Name;
    std::vector<int32_t> Preferred;
    std::string Sdp;  // after the session lines
    int32_t PayloadType;
    int32_t Number;
};

TEST(ChooseCodec, DynamicTypesMatchByEncodingStaticOnesByNumber)
{
    // The Speex cases need codec 110 in the registry; without it the test stops here instead of
    // failing case by case.
    ASSERT_TRUE(IsCodecRegistered(110)) << "the Speex library is installed here";
    // Worked case: Preferred {110, 8} against an offer that binds 110 to opus. 110 is not taken as
    // Speex, so the next preference, static 8, is chosen at 8. In the malformed case, every rtpmap
    // fails to bind (missing space, no rate, no name, a non-numeric type or rate, a type above
    // 127), so 98 to 102 stay unbound.
    const std::vector<TChoiceCase> cases = {
        {"Speex at the peer's number",
         {110, 0},
         "m=audio 4000 RTP/AVP 98 101\r\na=rtpmap:98 speex/8000\r\n"
         "a=rtpmap:101 telephone-event/8000\r\n",
         110,
         98},
        {"name in capitals, with a channel count",
         {110},
         "m=audio 4000 RTP/AVP 97\r\na=rtpmap:97 SPEEX/8000/1\r\n",
         110,
         97},
        {"our preference order decides", {0, 110}, "m=audio 4000 RTP/AVP 98 0\r\na=rtpmap:98 speex/8000\r\n", 0, 0},
        {"static types need no rtpmap", {8}, "m=audio 4000 RTP/AVP 0 8\r\n", 8, 8},
        {"our number bound to another encoding",
         {110, 8},
         "m=audio 4000 RTP/AVP 110 8\r\na=rtpmap:110 opus/48000/2\r\n",
         8,
         8},
        {"wide-band Speex is another encoding",
         {110},
         "m=audio 4000 RTP/AVP 97\r\na=rtpmap:97 speex/16000\r\n",
         -1,
         -1},
        {"our number without rtpmap, as older versions of ours offer",
         {110},
         "m=audio 4000 RTP/AVP 110 101\r\n",
         110,
         110},
        {"another dynamic number without rtpmap", {110}, "m=audio 4000 RTP/AVP 98\r\n", -1, -1},
        {"a G.711 encoding at a dynamic number", {0}, "m=audio 4000 RTP/AVP 96\r\na=rtpmap:96 PCMU/8000\r\n", 0, 96},
        {"the video section's rtpmap binds nothing in the audio",
         {110, 8},
         "m=audio 4000 RTP/AVP 98 8\r\nm=video 4002 RTP/AVP 98\r\na=rtpmap:98 speex/8000\r\n",
         8,
         8},
        {"the first rtpmap of a number counts",
         {110},
         "m=audio 4000 RTP/AVP 98\r\na=rtpmap:98 speex/8000\r\n"
         "a=rtpmap:98 opus/48000/2\r\n",
         110,
         98},
        {"malformed rtpmaps bind nothing",
         {110},
         "m=audio 4000 RTP/AVP 98 99 100 101 102\r\na=rtpmap:98speex/8000\r\na=rtpmap:99 speex\r\n"
         "a=rtpmap:100 /8000\r\na=rtpmap:x speex/8000\r\na=rtpmap:102 speex/x\r\na=rtpmap:300 speex/8000\r\n",
         -1,
         -1},
    };
    for (const TChoiceCase& c : cases) {
        // Labels any failure below with the case's Name.
        SCOPED_TRACE(c.Name);
        const TCodecChoice choice = ChooseCodec(c.Preferred, Offer(kHead + c.Sdp));
        EXPECT_EQ(choice.PayloadType, c.PayloadType);
        EXPECT_EQ(choice.Number, c.Number);
    }
}

// The call sends and recognises the session's number, encodes as the codec of the
// registry's, and names both in its answer.
TEST(ApplyCodec, CodecGoesByTheSessionsNumberAndTheAnswerBindsIt)
{
    const auto account = test::MakeTestAccount();
    const auto call = std::make_shared<TCall>(account, "cid1", nullptr);
    call->SetSessionID(4321);
    call->SetLocalRtpPort(22000);
    // The braces give registry number 110 and session number 98, as the expectations on the next
    // lines show.
    ApplyCodec(*call, {110, 98});
    const IAudioCodecPtr codec = call->GetAudioCodec();
    ASSERT_TRUE(codec);
    EXPECT_EQ(codec->GetPayloadType(), 98);
    EXPECT_EQ(RegisteredPayloadType(*codec), 110);
    // The session ID 4321 goes into the o= line and the RTP port 22000 into the m= line. Payload
    // 98 is bound to speex/8000, and telephone-event at 101 follows the codec.
    EXPECT_EQ(BuildSdpAnswer(*call),
              "v=0\r\no=- 4321 0 IN IP4 192.0.2.10\r\ns=Kelmar SIP\r\nc=IN IP4 192.0.2.10\r\nt=0 0\r\n"
              "m=audio 22000 RTP/AVP 98 101\r\na=rtpmap:98 speex/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
              "a=fmtp:101 0-16\r\na=sendrecv\r\n");

    // The same agreement must leave the existing codec object in place, so its encoder state is
    // not reset.
    ApplyCodec(*call, {110, 98});
    EXPECT_EQ(call->GetAudioCodec(), codec) << "the same agreement keeps the codec and its state";
    // The same registry codec at another session number changes only the payload type it sends and
    // the number the answer binds.
    ApplyCodec(*call, {110, 110});
    EXPECT_EQ(call->GetAudioCodec()->GetPayloadType(), 110);
    EXPECT_NE(BuildSdpAnswer(*call).find("m=audio 22000 RTP/AVP 110 101\r\na=rtpmap:110 speex/8000\r\n"),
              std::string::npos);
    // A static type such as 8 is written in the m= line without an rtpmap; only telephone-event
    // keeps one.
    ApplyCodec(*call, {8, 8});
    EXPECT_NE(BuildSdpAnswer(*call).find("RTP/AVP 8 101\r\na=rtpmap:101 telephone-event/8000\r\n"), std::string::npos)
        << "a static type is written without rtpmap";
    // An empty choice leaves the call without a codec.
    ApplyCodec(*call, {});
    EXPECT_EQ(call->GetAudioCodec(), nullptr);
}

}  // namespace
}  // namespace quorel
