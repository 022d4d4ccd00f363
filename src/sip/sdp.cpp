// SDP offer and answer.
#include "sip/sdp.h"

namespace quorel {
namespace {

// v=, o=, s=: the lines both bodies start with.
std::string SessionHead(ISipCall& Call, const std::string& Address)
{
    return "v=0\r\no=- " + std::to_string(Call.GetSessionID()) + " " + std::to_string(Call.GetSessionNo()) +
           " IN IP4 " + Address + "\r\ns=" + kSdpSessionName + "\r\n";
}

std::string MediaLine(ISipCall& Call, const std::string& Payloads)
{
    return "m=audio " + std::to_string(Call.GetLocalRtpPort()) + " RTP/AVP " + Payloads + " 101\r\n" +
           "a=rtpmap:101 telephone-event/8000\r\n";
}

}  // namespace

std::string BuildSdpOffer(ISipCall& Call, const std::string& Payloads)
{
    const std::string local = Call.GetAccount()->GetMappedLocalIP();
    const std::string mode = Call.GetSendRecv();
    const std::string media = mode == "sendonly" ? "0.0.0.0" : local;
    return SessionHead(Call, local) + "c=IN IP4 " + media + "\r\nt=0 0\r\n" + MediaLine(Call, Payloads) +
           "a=fmtp:101 0-15\r\na=ptime:20\r\na=" + mode + "\r\n";
}

std::string BuildSdpAnswer(ISipCall& Call, const std::string& Direction)
{
    const std::string local = Call.GetAccount()->GetMappedLocalIP();
    const auto codec = Call.GetAudioCodec();
    const std::string payload = codec ? std::to_string(codec->GetPayloadType()) : std::string();
    return SessionHead(Call, local) + "c=IN IP4 " + local + "\r\nt=0 0\r\n" + MediaLine(Call, payload) +
           "a=fmtp:101 0-16\r\na=" + Direction + "\r\n";
}

}  // namespace quorel
