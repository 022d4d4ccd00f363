// Arbitrary session descriptions as the peer's offers and answers: the body of a new
// INVITE, of a re-INVITE on an established call, of a 183 and a 200 to our INVITE, and of
// the 200 to our hold re-INVITE. The SIP envelope around the body is fixed and valid, so
// every input reaches codec choice, the peer's media address and the answer we build.
//
// Input: byte 0 picks the envelope; the rest is the body.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "enginefixture.h"

namespace {

struct TEnvelope {
    const char* StartLine;
    const char* CallID;
    const char* CSeq;
    quorel::TCallState State;  // of the listed call
    quorel::TCallType Type;
};

constexpr TEnvelope kEnvelopes[] = {
    {"INVITE sip:alice@127.0.0.1 SIP/2.0", "OTHERCALL", "1 INVITE", quorel::csInactive, quorel::ctIncoming},
    {"INVITE sip:alice@127.0.0.1 SIP/2.0", quorel::fuzz::kCallID, "9 INVITE", quorel::csActive, quorel::ctIncoming},
    {"SIP/2.0 183 Session Progress", quorel::fuzz::kCallID, "1 INVITE", quorel::csConnecting, quorel::ctOutgoing},
    {"SIP/2.0 200 OK", quorel::fuzz::kCallID, "1 INVITE", quorel::csConnecting, quorel::ctOutgoing},
    {"SIP/2.0 200 OK", quorel::fuzz::kCallID, "2 INVITE", quorel::csHold, quorel::ctOutgoing},
};

std::string Datagram(const TEnvelope& Envelope, const uint8_t* Body, size_t Size)
{
    std::string text = std::string(Envelope.StartLine) +
                       "\r\n"
                       "Via: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bKs\r\n"
                       "From: <sip:bob@127.0.0.1>;tag=peer\r\n"
                       "To: <sip:alice@127.0.0.1>;tag=ours\r\n"
                       "Call-ID: " +
                       Envelope.CallID + "\r\nCSeq: " + Envelope.CSeq +
                       "\r\n"
                       "Contact: <sip:bob@127.0.0.1:5999>\r\n"
                       "Content-Type: application/sdp\r\n"
                       "Content-Length: " +
                       std::to_string(Size) + "\r\n\r\n";
    text.append(reinterpret_cast<const char*>(Body), Size);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    using namespace quorel;
    static fuzz::TEngineFixture fixture;
    if (Size < 1)
        return 0;
    const TEnvelope& envelope = kEnvelopes[Data[0] % std::size(kEnvelopes)];
    fixture.ResetAccount(rsConnected);
    ISipCallPtr call;
    try {
        if (envelope.State != csInactive)
            call = fixture.ListCall(envelope.State, envelope.Type);
    } catch (const std::exception&) {
        return 0;  // no free RTP port: nothing to fuzz against
    }
    const std::string datagram = Datagram(envelope, Data + 1, Size - 1);
    fixture.Receive(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size());
    fixture.ReleaseAll(call);
    return 0;
}
