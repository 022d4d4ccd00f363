// SIP texts the engine benchmarks feed in.
#pragma once

#include <cstdint>
#include <string>

namespace benchtexts {

inline const std::string kOffer =
    "v=0\r\no=bob 2890844526 2890844526 IN IP4 198.51.100.7\r\ns=-\r\n"
    "c=IN IP4 198.51.100.7\r\nt=0 0\r\nm=audio 49170 RTP/AVP 18 8 0 101\r\n"
    "a=rtpmap:18 G729/8000\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\na=ptime:20\r\na=sendrecv\r\n";

// A typical INVITE as a proxy forwards it: two Vias (the proxy's branch numbered Branch),
// a Record-Route, a full offer.
inline std::string ProxiedInvite(const std::string& CallID, int64_t Branch)
{
    return "INVITE sip:alice@192.0.2.10:5075 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bKproxy" +
           std::to_string(Branch) +
           "\r\n"
           "Via: SIP/2.0/UDP 198.51.100.7:5062;received=198.51.100.7;branch=z9hG4bKphone\r\n"
           "Record-Route: <sip:127.0.0.1;lr>\r\n"
           "Max-Forwards: 69\r\n"
           "From: \"Bob\" <sip:bob@sip.example.org>;tag=1928301774\r\n"
           "To: <sip:alice@sip.example.org>\r\n"
           "Call-ID: " +
           CallID +
           "\r\n"
           "CSeq: 314159 INVITE\r\n"
           "Contact: <sip:bob@198.51.100.7:5062>\r\n"
           "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, INFO\r\n"
           "Content-Type: application/sdp\r\n"
           "Content-Length: " +
           std::to_string(kOffer.size()) + "\r\n\r\n" + kOffer;
}

}  // namespace benchtexts
