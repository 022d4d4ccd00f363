// SDP offer and answer.
#include "sip/sdp.h"

#include <algorithm>

#include "base/text.h"

namespace quorel {
namespace {

// v=, o=, s=: the lines both bodies start with.
std::string SessionHead(ISipCall& Call, const std::string& Address)
{
    // The o= line carries the call's session ID and session number with the given address, and the
    // session name is always kSdpSessionName.
    return "v=0\r\no=- " + std::to_string(Call.GetSessionID()) + " " + std::to_string(Call.GetSessionNo()) +
           " IN IP4 " + Address + "\r\ns=" + kSdpSessionName + "\r\n";
}

// The "a=rtpmap" line of the codec the registry knows as Registered, sent as payload type
// Number; nothing for a static number, which needs none (RFC 3264 section 5.1).
std::string RtpMapLine(int32_t Number, int32_t Registered)
{
    const TRtpEncoding encoding = GetCodecEncoding(Registered);
    // A number below kFirstDynamicPayloadType, or an encoding with no name, gives no line; a
    // dynamic number gives its rtpmap line with the registry's name and clock rate.
    if (Number < kFirstDynamicPayloadType || encoding.Name.empty())
        return {};
    return "a=rtpmap:" + std::to_string(Number) + " " + encoding.Name + "/" + std::to_string(encoding.ClockRate) +
           "\r\n";
}

std::string MediaLine(ISipCall& Call, const std::string& Payloads, const std::string& RtpMaps)
{
    // Payload 101 is always listed after the codecs and mapped to telephone-event at 8000 Hz, so
    // DTMF appears in every body; the port is the call's local RTP port.
    return "m=audio " + std::to_string(Call.GetLocalRtpPort()) + " RTP/AVP " + Payloads + " 101\r\n" + RtpMaps +
           "a=rtpmap:101 telephone-event/8000\r\n";
}

}  // namespace

std::string BuildSdpOffer(ISipCall& Call, const std::string& Payloads)
{
    std::string rtpMaps;
    // The loop splits the list on blanks, and a token that does not parse, such as the empty one
    // between two blanks, is skipped; for "0 8 110", only 110 can add a line, and only if it is
    // dynamic.
    for (size_t start = 0; start < Payloads.size();) {
        const size_t end = std::min(Payloads.find(' ', start), Payloads.size());
        if (const auto number = ParseInt32(std::string_view(Payloads).substr(start, end - start)))
            rtpMaps += RtpMapLine(*number, *number);
        start = end + 1;
    }
    const std::string local = Call.GetAccount()->GetMappedLocalIP();
    const std::string mode = Call.GetSendRecv();
    // Held, the offer names no address either: the older form of hold, which RFC 3264
    // section 8.4 describes, for peers that know only that one.
    const std::string media = mode == "sendonly" ? "0.0.0.0" : local;
    // The offer signals events 0-15 for payload 101 and a 20 ms packet time, while the answer
    // signals 0-16 and no ptime.
    return SessionHead(Call, local) + "c=IN IP4 " + media + "\r\nt=0 0\r\n" + MediaLine(Call, Payloads, rtpMaps) +
           "a=fmtp:101 0-15\r\na=ptime:20\r\na=" + mode + "\r\n";
}

std::string BuildSdpAnswer(ISipCall& Call, const std::string& Direction)
{
    const std::string local = Call.GetAccount()->GetMappedLocalIP();
    const auto codec = Call.GetAudioCodec();
    // Without a codec, the m= line lists only 101, and the telephone-event line is the only
    // rtpmap.
    const std::string payload = codec ? std::to_string(codec->GetPayloadType()) : std::string();
    // The line uses the number the session gave the codec but the encoding the registry holds, so
    // a renumbered dynamic codec keeps its name.
    const std::string rtpMap = codec ? RtpMapLine(codec->GetPayloadType(), RegisteredPayloadType(*codec)) : "";
    return SessionHead(Call, local) + "c=IN IP4 " + local + "\r\nt=0 0\r\n" + MediaLine(Call, payload, rtpMap) +
           "a=fmtp:101 0-16\r\na=" + Direction + "\r\n";
}

std::map<int32_t, TRtpEncoding> AudioRtpMaps(std::string_view Sdp)
{
    static constexpr std::string_view kRtpMap = "a=rtpmap:";
    static constexpr int32_t kLastPayloadType = 127;
    std::map<int32_t, TRtpEncoding> maps;
    bool audio = false;
    // Lines are split on LF and a trailing CR is dropped, so both CRLF and bare-LF bodies parse,
    // and the last line needs no newline.
    while (!Sdp.empty()) {
        const size_t lineEnd = std::min(Sdp.find('\n'), Sdp.size());
        std::string_view line = Sdp.substr(0, lineEnd);
        Sdp.remove_prefix(std::min(lineEnd + 1, Sdp.size()));
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        // Each m= line decides whether the following lines count; session-level rtpmap lines
        // before the first m= are skipped because audio starts false.
        if (line.starts_with("m="))
            audio = line.starts_with("m=audio ");
        if (!audio || !line.starts_with(kRtpMap))
            continue;
        // a=rtpmap:<payload type> <encoding name>/<clock rate>[/<encoding parameters>]
        line.remove_prefix(kRtpMap.size());
        const size_t blank = line.find(' ');
        const size_t slash = line.find('/');
        // A blank must come before the first slash: "96 opus/48000/2" parses, but "96/opus" does
        // not.
        if (blank == std::string_view::npos || slash == std::string_view::npos || slash < blank)
            continue;
        const auto number = ParseInt32(line.substr(0, blank));
        const std::string_view name = TrimBlanksView(line.substr(blank + 1, slash - blank - 1));
        const std::string_view rest = line.substr(slash + 1);
        // The rate is the text between the first slash and an optional second one, so
        // "opus/48000/2" gives 48000 and the channel count is dropped.
        const auto rate = ParseInt32(TrimBlanksView(rest.substr(0, rest.find('/'))));
        if (!number || *number < 0 || *number > kLastPayloadType || name.empty() || !rate)
            continue;
        // try_emplace keeps the first binding, so a number repeated later, even in another audio
        // section, is ignored.
        maps.try_emplace(*number, TRtpEncoding{std::string(name), *rate});
    }
    return maps;
}

}  // namespace quorel
