// Arbitrary datagrams into a call's RTP and RTCP receive handlers, from the peer's
// address or another: short packets, padding longer than the packet, CSRC counts,
// extensions, telephone events with short payloads, every payload type. A conference,
// a recorder and a speaker (null device) are attached so that received frames travel
// the whole way. Input: the first byte picks the call's codec; then records of
// [flags][length][bytes], where flags bit 0 sends from another address, bit 1 to RTCP.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "clips/recorder.h"
#include "media/audio_null.h"
#include "media/conference.h"
#include "media/speaker.h"
#include "sip/account.h"
#include "sip/call.h"

namespace {

using namespace quorel;

struct TFixture {
    TFixture()
    {
        auto account = std::make_shared<TAccount>("", "127.0.0.1", "alice", "secret", "");
        Call = std::make_shared<TCall>(account, "fuzz", nullptr);
        Call->SetRemoteRtpAddress("127.0.0.1");
        Call->SetRemoteRtpPort(4000);
        Call->SetSpeaker(std::make_shared<TSpeaker>(-1, std::make_shared<TNullAudioBackend>()));
        Call->SetConference(std::make_shared<TSipConference>());
        Call->SetRecorder(std::make_shared<TSipRecorder>());
    }
    std::shared_ptr<TCall> Call;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    static TFixture fixture;
    if (Size == 0)
        return 0;
    static const int32_t codecs[] = {0, 3, 8, 110};
    IAudioCodecPtr codec;
    CreateCodec(codecs[Data[0] % 4], codec);
    fixture.Call->SetAudioCodec(codec);
    size_t at = 1;
    while (at + 2 <= Size) {
        const uint8_t flags = Data[at];
        const size_t length = std::min<size_t>(Data[at + 1] * 5u, Size - at - 2);
        const uint8_t* datagram = Data + at + 2;
        const int32_t port = (flags & 1) ? 4100 : 4000;
        if (flags & 2)
            fixture.Call->ReceiveRtcp("127.0.0.1", port + 1, datagram, int32_t(length));
        else
            fixture.Call->ReceiveRtp("127.0.0.1", port, datagram, int32_t(length));
        at += 2 + length;
    }
    return 0;
}
