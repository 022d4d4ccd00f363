// The call's media path over real loopback UDP: a test peer stands for the far end's RTP
// and RTCP ports, the test thread plays the capture thread, and received audio goes to a
// real speaker on the file back end.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <thread>

#include "clips/clipints.h"
#include "media/audio_file.h"
#include "media/byteorder.h"
#include "media/conference.h"
#include "media/speaker.h"
#include "sip/call.h"
#include "support/audio.h"
#include "support/handler.h"
#include "support/sippeer.h"

namespace quorel {
namespace {

using namespace quorel::test;
using TFrame = std::array<int16_t, kCodecFrameSamples>;

// Sample n of the tone is Index times the frame length plus i, so frames of consecutive Index
// values join without a phase jump. With 160-sample frames, frame 1 starts at sample 160. The
// int16_t cast truncates toward zero.
TFrame ToneFrame(double Hz, double Amplitude, int32_t Index)
{
    TFrame frame;
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = int16_t(Amplitude * std::sin(2 * M_PI * Hz * double(size_t(Index) * frame.size() + i) / 8000.0));
    return frame;
}

// Each call makes a fresh codec, so no state is shared with the call's own codec. If CreateCodec
// fails, the EXPECT records the failure and the returned pointer may be empty.
IAudioCodecPtr Codec(int32_t PayloadType)
{
    IAudioCodecPtr codec;
    EXPECT_TRUE(CreateCodec(PayloadType, codec));
    return codec;
}

// The expected payload comes from a fresh codec and keeps exactly the n bytes Encode reports, so
// it compares directly with a packet's bytes after its 12-byte header.
std::string Encoded(int32_t PayloadType, const TFrame& Frame)
{
    uint8_t payload[kCodecMaxPayloadBytes];
    const int32_t n = Codec(PayloadType)->Encode(Frame.data(), payload);
    return std::string(reinterpret_cast<const char*>(payload), size_t(n));
}

// Two adjacent free ports for the peer's RTP and RTCP.
std::pair<std::unique_ptr<TSipPeer>, std::unique_ptr<TSipPeer>> PeerPorts()
{
    // The RTP peer binds any free port; the RTCP peer then tries the next port up and throws
    // runtime_error if that port is taken. On failure both peers go out of scope, the first port
    // is released, and the loop tries again, up to 50 times.
    for (int attempt = 0; attempt < 50; ++attempt) {
        auto rtp = std::make_unique<TSipPeer>();
        try {
            auto rtcp = std::make_unique<TSipPeer>("127.0.0.1", rtp->Port() + 1);
            return {std::move(rtp), std::move(rtcp)};
        } catch (const std::runtime_error&) {
        }
    }
    throw std::runtime_error("no two adjacent free ports");
}

// One call with media on, its peer's two sockets, ticks the test moves.
class CallMedia : public testing::Test {
protected:
    // The peers are made first because the call needs the peer's RTP port. SetActive comes last,
    // after the ports, codec and RTCP interval are all set.
    void SetUp() override
    {
        auto ports = PeerPorts();
        Peer = std::move(ports.first);
        PeerRtcp = std::move(ports.second);
        // The call's clock reads Ticks, so time moves only when a test adds to it. The tests treat
        // one tick as one millisecond: 4000 plus 1000 ticks is reported as "5 s".
        Call = std::make_shared<TCall>(MakeTestAccount(), "", Handler, TClock{}, [this] { return Ticks.load(); });
        // The call's RTCP port is its RTP port plus one, as the CallRtcp test sends there.
        Call->SetLocalRtpPort(FreeEvenPortPair());
        Call->SetRemoteRtpAddress("127.0.0.1");
        Call->SetRemoteRtpPort(Peer->Port());
        Call->SetAudioCodec(Codec(0));
        // This is a virtual call made from SetUp rather than the constructor, so CallRtcp's 100 ms
        // override takes effect.
        Call->SetRtcpInterval(RtcpIntervalMs());
        Call->SetActive(true);
    }
    // The call is deactivated here, before the fixture's members, including the peers, are
    // destroyed.
    void TearDown() override { Call->SetActive(false); }
    // One minute is longer than any of these tests runs.
    virtual uint32_t RtcpIntervalMs() { return 60000; }

    // Hands one captured frame to the call, as the capture thread does.
    void Capture(TFrame Frame = ToneFrame(1000, 8000, 0)) { Call->SendAudioFrame(Frame.data()); }
    // The next RTP datagram the peer receives.
    std::string Next(int TimeoutMs = 2000) { return Peer->Receive(TimeoutMs).value_or(""); }
    // Sends one packet to the call's RTP port and waits until the receive thread has
    // handled it (counted it as received or ignored): the socket's small receive buffer
    // would drop a burst.
    void SendToCall(const std::string& Packet, TSipPeer* From = nullptr)
    {
        (From != nullptr ? From : Peer.get())->SendTo(Call->GetLocalRtpPort(), Packet);
        // FSent counts every packet sent to the call in this test, from any sender. Each send
        // therefore waits until the call has handled exactly one more packet in total.
        ++FSent;
        // A failed ASSERT inside this void helper returns only from the helper; the test body
        // carries on.
        ASSERT_TRUE(WaitFor([&] {
            const auto f = Call->GetRtpStatistics();
            return f.PacketsReceived + f.PacketsIgnored >= FSent;
        })) << "packet "
            << FSent << " not handled";
    }
    // The condition is polled up to 1000 times, 2 ms apart, which is about two seconds before
    // giving up.
    static bool WaitFor(const std::function<bool()>& Condition)
    {
        for (int i = 0; i < 1000; ++i) {
            if (Condition())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    uint32_t Received() { return Call->GetRtpStatistics().PacketsReceived; }
    uint32_t FSent = 0;

    // The clock starts at 100000 rather than zero, so times measured from it are never near zero.
    std::atomic<uint32_t> Ticks{100000};
    std::shared_ptr<TRecordingHandler> Handler = std::make_shared<TRecordingHandler>();
    std::unique_ptr<TSipPeer> Peer, PeerRtcp;
    std::shared_ptr<TCall> Call;
};

// The RTP header is read big-endian: the sequence number is at bytes 2–3, the timestamp at 4–7 and
// the SSRC at 8–11.
uint16_t SeqNo(const std::string& P)
{
    return GetBe16(reinterpret_cast<const uint8_t*>(P.data()) + 2);
}
uint32_t TimeStamp(const std::string& P)
{
    return GetBe32(reinterpret_cast<const uint8_t*>(P.data()) + 4);
}
uint8_t Byte(const std::string& P, size_t I)
{
    // at() throws on a short or empty packet, for example the empty string Next returns on a
    // timeout.
    return uint8_t(P.at(I));
}

// Each capture sends the frame prepared by the capture before it, then prepares the current one.
TEST_F(CallMedia, EveryPacketLeavesOneFrameLate)
{
    Capture(ToneFrame(1000, 8000, 0));
    EXPECT_EQ(Next(100), "") << "the first frame sends nothing";
    Capture(ToneFrame(1000, 8000, 1));
    const std::string first = Next();
    // The packet is a 12-byte header plus 160 payload bytes: PCMU uses one byte per sample.
    ASSERT_EQ(first.size(), 12u + 160u);
    // 0x80 is RTP version 2 with no padding, extension or CSRCs. The next byte holds marker 0 and
    // payload type 0.
    EXPECT_EQ(Byte(first, 0), 0x80);
    EXPECT_EQ(Byte(first, 1), 0);
    EXPECT_EQ(SeqNo(first), 0);
    EXPECT_EQ(TimeStamp(first), 0u);
    EXPECT_EQ(GetBe32(reinterpret_cast<const uint8_t*>(first.data()) + 8), Call->GetSSRC());
    EXPECT_EQ(first.substr(12), Encoded(0, ToneFrame(1000, 8000, 0))) << "the audio of the frame before";
    Capture();
    const std::string second = Next();
    EXPECT_EQ(SeqNo(second), 1);
    // The timestamp advances by one frame of samples per packet.
    EXPECT_EQ(TimeStamp(second), 160u);
}

// Held frames are still numbered. Frames 1 and 2 give sequence numbers 0 and 1; the five frames
// captured while held take numbers 2 to 6 without being sent. The first frame after resuming is
// therefore number 7, with timestamp 7 × 160 = 1120.
TEST_F(CallMedia, HoldSendsNothingAndSequenceGoesOn)
{
    Capture();
    Capture();
    EXPECT_EQ(SeqNo(Next()), 0);
    Call->SetOnHold(true);
    Capture();
    EXPECT_EQ(SeqNo(Next()), 1) << "made before the hold";
    for (int i = 0; i < 4; ++i)
        Capture();
    EXPECT_EQ(Next(100), "") << "held";
    Call->SetOnHold(false);
    Capture();  // prepares, nothing ready yet
    Capture();
    const std::string resumed = Next();
    EXPECT_EQ(SeqNo(resumed), 7) << "seven frames made since the first packet";
    EXPECT_EQ(TimeStamp(resumed), 7u * 160u);
}

TEST_F(CallMedia, MuteSendsTheComfortFrameAndAClipIsSentInstead)
{
    // Only the first eight comfort samples are given, so only the first eight encoded bytes are
    // compared. PCMU maps one byte to each sample.
    static const int16_t comfortStart[] = {-8, -16, 0, -8, -8, -8, -8, 0};
    TFrame comfort{};
    std::copy(std::begin(comfortStart), std::end(comfortStart), comfort.begin());
    Call->SetEnableAudioIn(false);
    Capture();
    Capture();
    EXPECT_EQ(Next().substr(12, 8), Encoded(0, comfort).substr(0, 8));

    // A clip of 1000 bytes gives three frames, muted or not; the fourth is the captured
    // audio and reports the clip stopped.
    std::vector<int16_t> clipSamples(500);
    // The largest sample is 499 × 50 = 24950, which fits in int16_t.
    for (size_t i = 0; i < clipSamples.size(); ++i)
        clipSamples[i] = int16_t(i * 50);
    uint8_t bytes[1000];
    // 500 samples at two bytes each fill the 1000 bytes. That is three 160-sample frames (480
    // samples), leaving 20 samples, too few for a fourth frame.
    PutSamples(bytes, clipSamples.data(), clipSamples.size());
    // The clip is raw sample bytes behind IWavFile, with no header. Position, size and reads go to
    // the memory stream, and saving does nothing.
    struct TRawClip : IWavFile {
        TMemoryStream S;
        void SaveToFile(const std::string&) override {}
        int64_t GetPosition() override { return int64_t(S.Position()); }
        int32_t GetSize() override { return int32_t(S.Size()); }
        void SetPosition(int32_t V) override { S.Seek(size_t(V)); }
        int32_t Read(uint8_t* B, int32_t C) override { return int32_t(S.Read(B, size_t(C))); }
    };
    auto clip = std::make_shared<TRawClip>();
    clip->S = TMemoryStream(bytes, sizeof bytes);
    Call->SetEnableAudioIn(true);
    Call->PlayWavFile(clip);
    const TFrame mic = ToneFrame(440, 9000, 3);
    // Because of the one-frame lag, the packet read in pass `frame` carries clip frame `frame` −
    // 1. Pass 0 sends the frame prepared before the clip started, so it is not checked.
    for (int frame = 0; frame < 4; ++frame) {
        Capture(mic);
        const std::string p = Next();
        if (frame > 0) {
            TFrame expected;
            std::copy(clipSamples.begin() + (frame - 1) * 160, clipSamples.begin() + frame * 160, expected.begin());
            EXPECT_EQ(p.substr(12), Encoded(0, expected)) << "clip frame " << frame;
        }
    }
    EXPECT_EQ(Handler->Count("wavstopped"), 1) << "the fourth frame finds the clip run out";
    EXPECT_TRUE(Call->GetStopPlayingEvent().Wait(0));
    Capture(mic);
    EXPECT_EQ(Next().substr(12), Encoded(0, mic)) << "the captured audio goes instead";
    EXPECT_EQ(Handler->Count("wavstopped"), 2) << "reported again while the clip stays";
}

// "A" produces no event. For "5", the frame captured when the digit starts gives the event
// timestamp of 160. Nine frames follow, and the last one also sends two repeats of the end packet.
TEST_F(CallMedia, DigitBecomesElevenEventPackets)
{
    Capture();  // one audio packet prepared
    Call->AddDtmfCode("A5");
    Capture();  // A has no event: its frame goes as audio
    const std::string audio = Next();
    EXPECT_EQ(Byte(audio, 1), 0);
    EXPECT_EQ(SeqNo(audio), 0);
    std::vector<std::string> events;
    for (int i = 0; i < 9; ++i) {
        Capture();
        events.push_back(Next());
        if (i == 8) {
            events.push_back(Next());
            events.push_back(Next());
        }
    }
    ASSERT_EQ(events.size(), 11u);
    for (size_t i = 0; i < events.size(); ++i) {
        const std::string& e = events[i];
        // Each packet is the 12-byte header plus a 4-byte event: code, flags, and a 16-bit
        // duration.
        ASSERT_EQ(e.size(), 16u) << i;
        // The low bits of byte 13 are the same in every packet. The end bit 0x80 is set on the
        // last three packets, i = 8, 9 and 10.
        const uint8_t end = i >= 8 ? 0x8A : 0x0A;
        // The duration grows by one frame per packet, then stays at its final value. For example,
        // i = 0 gives 160 and i = 8 to 10 give 9 × 160 = 1440.
        const uint16_t duration = uint16_t(std::min<size_t>(i + 1, 9) * 160);
        EXPECT_EQ(Byte(e, 1), i == 0 ? 0x80 | 101 : 101) << i << ": marker on the first only";
        EXPECT_EQ(SeqNo(e), 1 + i) << i;
        EXPECT_EQ(TimeStamp(e), 160u) << i << ": the event's start";
        EXPECT_EQ(Byte(e, 12), 5) << i;
        EXPECT_EQ(Byte(e, 13), end) << i;
        EXPECT_EQ(GetBe16(reinterpret_cast<const uint8_t*>(e.data()) + 14), duration) << i;
    }
    Capture();
    const std::string after = Next();
    EXPECT_EQ(Byte(after, 1), 0);
    EXPECT_EQ(SeqNo(after), 12) << "audio follows the repeats";
    // Audio resumes where the event ended: its start of 160 plus a duration of 1440 gives 1600,
    // which is 10 × 160.
    EXPECT_EQ(TimeStamp(after), 10u * 160u);
    EXPECT_EQ(Call->GetDtmfCode(), "");
}

TEST_F(CallMedia, ReceivedAudioIsPlayedAndTheCodecFollowsThePeer)
{
    const std::string path = ScratchPath("played.wav");
    // The speaker writes what it plays to a file at `path`, so the test can read back the played
    // samples.
    Call->SetSpeaker(std::make_shared<TSpeaker>(-1, std::make_shared<TFileAudioBackend>("", path, true)));
    for (uint16_t seq = 1; seq <= 10; ++seq)
        SendToCall(Rtp(8, seq, seq * 160u, 77, Encoded(8, ToneFrame(1000, 8000, seq))));
    EXPECT_EQ(Received(), 10u);
    EXPECT_EQ(Call->GetAudioCodec()->GetPayloadType(), 8) << "switched to the peer's A-law";
    Capture();
    Capture();
    EXPECT_EQ(Byte(Next(), 1), 8) << "and sends A-law too";

    // A packet with payload type 110 is counted as received but leaves the codec at 8.
    SendToCall(Rtp(110, 11, 1760, 77, std::string(20, 'x')));
    EXPECT_EQ(Received(), 11u);
    EXPECT_EQ(Call->GetAudioCodec()->GetPayloadType(), 8) << "110 never switches";

    // This polls up to 400 times, 5 ms apart, until six frames have been played.
    for (int i = 0; i < 400 && PlayedSamples(path).size() < 6u * 160u; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto played = PlayedSamples(path);
    ASSERT_GE(played.size(), 6u * 160u);
    EXPECT_NEAR(ToneFrequency(played, 160, 960, 8000), 1000.0, 20.0);
    // A sine wave of amplitude 8000 has an RMS of 8000/√2, about 5657. The 300 tolerance allows
    // for codec error.
    EXPECT_NEAR(Rms(played, 160, 960), 8000 / std::sqrt(2.0), 300.0);
}

// Speex that the peer's offer put at 98: our packets carry 98 and decode as Speex, the
// peer's at 98 play as Speex, and a packet at our own number 110 is not the session's.
TEST_F(CallMedia, SpeexAtThePeersNumberGoesBothWays)
{
    // The call encodes with a Speex codec whose payload type is renumbered to 98.
    Call->SetAudioCodec(std::make_shared<TRenumberedCodec>(Codec(110), 98));
    const std::string path = ScratchPath("speex98.wav");
    Call->SetSpeaker(std::make_shared<TSpeaker>(-1, std::make_shared<TFileAudioBackend>("", path, true)));

    // A separate codec decodes our packets, independent of the call's codec.
    const IAudioCodecPtr decoder = Codec(110);
    std::vector<int16_t> heard;
    for (int32_t i = 0; i < 16; ++i) {
        Capture(ToneFrame(1000, 8000, i));
        if (i == 0)
            continue;
        const std::string packet = Next();
        ASSERT_GT(packet.size(), 12u);
        EXPECT_EQ(Byte(packet, 1), 98);
        int16_t pcm[kCodecMaxPcmBytes / 2];
        const int32_t n =
            decoder->Decode(reinterpret_cast<const uint8_t*>(packet.data()) + 12, pcm, int32_t(packet.size() - 12));
        // Decode returns a byte count, so n/2 samples are appended.
        heard.insert(heard.end(), pcm, pcm + n / 2);
    }
    // The first capture sends nothing, so 15 packets of 160 samples each are expected.
    ASSERT_EQ(heard.size(), 15u * 160u);
    EXPECT_NEAR(ToneFrequency(heard, 800, heard.size(), 8000), 1000.0, 20.0);

    const IAudioCodecPtr encoder = Codec(110);
    for (uint16_t seq = 1; seq <= 12; ++seq) {
        const TFrame frame = ToneFrame(500, 8000, seq);
        uint8_t payload[kCodecMaxPayloadBytes];
        const int32_t n = encoder->Encode(frame.data(), payload);
        SendToCall(Rtp(98, seq, seq * 160u, 77, std::string(reinterpret_cast<const char*>(payload), size_t(n))));
    }
    SendToCall(Rtp(110, 13, 13 * 160u, 77, std::string(38, 'x')));
    EXPECT_EQ(Call->GetAudioCodec()->GetPayloadType(), 98) << "110 is not this session's Speex";
    for (int i = 0; i < 400 && PlayedSamples(path).size() < 10u * 160u; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto played = PlayedSamples(path);
    ASSERT_GE(played.size(), 10u * 160u);
    EXPECT_NEAR(ToneFrequency(played, 640, 1600, 8000), 500.0, 20.0);
    // Only half of the sine's RMS (about 2828) is required, since the Speex round trip changes the
    // level more than PCMU does.
    EXPECT_GT(Rms(played, 640, 1600), 8000 / std::sqrt(2.0) * 0.5);
}

// The first packet, SSRC 1 from the peer's own socket, sets the source the call accepts.
TEST_F(CallMedia, AudioFromAnotherSourceIsIgnoredUntilItLatches)
{
    TSipPeer intruder;
    SendToCall(Rtp(0, 0, 0, 1, std::string(160, '\xff')));
    // Injected packets, with the peer's own packets between them, never count.
    for (uint16_t i = 0; i < 12; ++i) {
        // Peer packets go out after i = 2, 5, 8 and 11, carrying sequence numbers 1 to 4. That
        // gives 1 + 4 = 5 received packets, and all 12 injected packets are ignored.
        SendToCall(Rtp(0, uint16_t(100 + i), 0, 666, std::string(160, '\x00')), &intruder);
        if (i % 3 == 2)
            SendToCall(Rtp(0, uint16_t(1 + i / 3), 160, 1, std::string(160, '\xff')));
    }
    EXPECT_EQ(Received(), 5u);
    EXPECT_EQ(Call->GetRtpStatistics().PacketsIgnored, 12u);
    // Injected digits do not arrive either.
    SendToCall(Rtp(101, 200, 0, 666, std::string("\x07\x8a\x00\xa0", 4)), &intruder);
    EXPECT_EQ(Handler->Count("dtmf 7"), 0);

    // A peer that moved behind NAT: five packets in a row of one SSRC from the new
    // address, and the call answers there.
    TSipPeer moved;
    for (uint16_t i = 0; i < 5; ++i)
        SendToCall(Rtp(0, uint16_t(6 + i), 0, 1, std::string(160, '\xff')), &moved);
    // Across the injected event and these five packets, only one more packet is counted.
    EXPECT_EQ(Received(), 6u);
    Capture();
    Capture();
    // Two captures are needed because of the one-frame lag before anything is sent.
    EXPECT_TRUE(moved.Receive(2000).has_value()) << "sends follow the latched source";
}

TEST_F(CallMedia, ReceivedEventsGiveOneDigitEach)
{
    // The event payload is the code, then the end bit 0x80 combined with 10, then the duration as
    // a big-endian 16-bit value.
    const auto event = [](uint8_t Code, bool End, uint16_t Duration) {
        std::string p(4, '\0');
        auto* b = reinterpret_cast<uint8_t*>(p.data());
        b[0] = Code;
        b[1] = uint8_t((End ? 0x80 : 0) | 10);
        PutBe16(b + 2, Duration);
        return p;
    };
    uint16_t seq = 0;
    // Three progress packets with durations 160, 320 and 480 share timestamp 8000. The three end
    // packets that follow repeat the same timestamp, and the test expects the call to report one
    // "3".
    for (uint16_t d = 160; d <= 480; d += 160)
        SendToCall(Rtp(101, seq++, 8000, 5, event(3, false, d)));
    for (int i = 0; i < 3; ++i)
        SendToCall(Rtp(101, seq++, 8000, 5, event(3, true, 640)));
    // The second event has a new timestamp, 16000. Its first packet already has the end bit set,
    // and the test expects it to give "#".
    Ticks += 1000;
    for (int i = 0; i < 3; ++i)
        SendToCall(Rtp(101, seq++, 16000, 5, event(11, true, 320)));  // its start was lost
    EXPECT_EQ(Handler->Count("dtmf 3"), 1);
    EXPECT_EQ(Handler->Count("dtmf #"), 1);
    EXPECT_EQ(Call->GetUserInput(), "3#");
}

// The threshold of 500 lies between the quiet RMS (about 424) and the loud RMS (about 707).
TEST_F(CallMedia, SilenceIsReportedOncePerTimeoutWhileActive)
{
    Call->SetSilenceTimeout(5000);
    Call->SetSilenceThreshold(500);
    Call->SetState(csActive);
    uint16_t seq = 0;
    const auto send = [&](const TFrame& Frame) {
        SendToCall(Rtp(0, seq, seq * 160u, 9, Encoded(0, Frame)));
        ++seq;
    };
    const TFrame loud = ToneFrame(1000, 1000, 0);  // RMS about 707
    const TFrame quiet = ToneFrame(1000, 600, 0);  // RMS about 424
    send(loud);
    // The report comes when 5000 ticks have passed: at 4000 there is none, at 5000 there is one.
    // Another comes 5000 ticks after that, at a total of 10000. After the call moves to csHold, no
    // report comes even at 16000.
    Ticks += 4000;
    send(quiet);
    EXPECT_EQ(Handler->Count("silence"), 0);
    Ticks += 1000;
    send(quiet);
    EXPECT_EQ(Handler->Count("silence"), 1) << "5 s after the last loud frame";
    Ticks += 2000;
    send(quiet);
    EXPECT_EQ(Handler->Count("silence"), 1);
    Ticks += 3000;
    send(quiet);
    EXPECT_EQ(Handler->Count("silence"), 2) << "again after a further 5 s";
    Call->SetState(csHold);
    Ticks += 6000;
    send(quiet);
    EXPECT_EQ(Handler->Count("silence"), 2) << "only while active";
}

// The receive thread switches the codec while the capture thread encodes with it.
TEST_F(CallMedia, CodecSwitchedWhileEncoding)
{
    // The capture thread encodes frames continuously while every received packet alternates the
    // payload type between 0 and 8. The test passes if all 200 packets are handled.
    std::atomic<bool> stop{false};
    std::thread capture([&] {
        int32_t n = 0;
        while (!stop)
            Capture(ToneFrame(1000, 8000, n++));
    });
    for (uint16_t seq = 0; seq < 200; ++seq) {
        const uint8_t pt = seq % 2 ? 8 : 0;
        SendToCall(Rtp(pt, seq, seq * 160u, 3, std::string(160, '\x55')));
    }
    EXPECT_EQ(Received(), 200u);
    stop = true;
    capture.join();
}

// Reports every 100 ms arrive well within the peer's 2 s receive waits.
class CallRtcp : public CallMedia {
protected:
    uint32_t RtcpIntervalMs() override { return 100; }
};

TEST_F(CallRtcp, ReportsGoOutAndThePeersAreRead)
{
    Capture();
    Capture();
    // Sequence numbers 1 and 3 leave 2 missing, so one packet is lost.
    SendToCall(Rtp(0, 1, 0, 0x5151, std::string(160, '\xff')));
    SendToCall(Rtp(0, 3, 320, 0x5151, std::string(160, '\xff')));  // one lost

    // Our report: an SR (we sent), one block about the peer's stream, then SDES.
    std::string report;
    for (int i = 0; i < 20 && report.empty(); ++i) {
        const std::string got = PeerRtcp->Receive(2000).value_or("");
        // The filter keeps only a sender report (packet type 200) with a report count of 1 in the
        // low five bits of byte 0.
        if (got.size() > 1 && Byte(got, 1) == 200 && (Byte(got, 0) & 0x1F) == 1)
            report = got;
    }
    // A sender report with one block is 8 bytes of header, 20 of sender info and 24 of block, 52
    // in total, followed by at least a 12-byte SDES.
    ASSERT_GE(report.size(), 52u + 12u);
    const auto* r = reinterpret_cast<const uint8_t*>(report.data());
    EXPECT_EQ(r[0], 0x81);
    // The length field counts 32-bit words minus one: 52 / 4 = 13 words, so the field is 12.
    EXPECT_EQ(GetBe16(r + 2), 12) << "SR with one block: 13 words";
    EXPECT_EQ(GetBe32(r + 4), Call->GetSSRC());
    // The block starts at 8 + 20 = 28. The fraction lost is at byte 32, the 24-bit cumulative loss
    // at 33–35, and the highest sequence number at 36–39.
    EXPECT_EQ(GetBe32(r + 28), 0x5151u) << "the block is about the peer's SSRC";
    EXPECT_EQ(r[33] << 16 | GetBe16(r + 34), 1) << "one packet lost";
    EXPECT_EQ(GetBe32(r + 36), 3u) << "highest sequence number";
    // SDES begins at byte 52, so its packet type is at byte 53.
    EXPECT_EQ(r[53], 202) << "SDES follows";

    // The peer's RR answering our SR gives the round trip.
    const uint32_t lsr = GetBe32(r + 10);  // middle 32 bits of our NTP time
    // The receiver report is an 8-byte header plus one 24-byte block: 32 bytes, which is 8 words,
    // so the length field is 7. Its delay since last SR is 0.
    std::string rr(32, '\0');
    auto* b = reinterpret_cast<uint8_t*>(rr.data());
    b[0] = 0x81;
    b[1] = 201;
    PutBe16(b + 2, 7);
    PutBe32(b + 4, 0x5151);
    PutBe32(b + 8, Call->GetSSRC());
    b[15] = 2;                // cumulative lost 2
    // Jitter is given in timestamp units: 200 at 8000 Hz is 25 ms.
    PutBe32(b + 20, 8 * 25);  // jitter 25 ms
    PutBe32(b + 24, lsr);
    PutBe32(b + 28, 0);
    PeerRtcp->SendTo(Call->GetLocalRtpPort() + 1, rr);
    // The round trip reads as negative until a report answering our SR has been handled.
    for (int i = 0; i < 400 && Call->GetRtpStatistics().RoundTripMs < 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const TRtpStatistics figures = Call->GetRtpStatistics();
    EXPECT_GE(figures.RoundTripMs, 0.0);
    EXPECT_LT(figures.RoundTripMs, 5000.0);
    EXPECT_EQ(figures.PeerPacketsLost, 2);
    EXPECT_DOUBLE_EQ(figures.PeerJitterMs, 25.0);
    EXPECT_EQ(figures.PacketsReceived, 2u);
    EXPECT_EQ(figures.PacketsLost, 1);
    EXPECT_GE(figures.ReportsReceived, 1u);

    // Held: reports go on, as receiver reports.
    Call->SetOnHold(true);
    Capture();
    Capture();
    bool receiverReport = false;
    for (int i = 0; i < 20 && !receiverReport; ++i) {
        const std::string got = PeerRtcp->Receive(2000).value_or("");
        receiverReport = got.size() > 1 && Byte(got, 1) == 201;
    }
    EXPECT_TRUE(receiverReport);
}

// Key tones in the received audio give one digit each; the same key as an event and as
// tones at once is one key press, and keys dialled quickly all arrive.
TEST_F(CallMedia, InBandTonesAndEventsGiveOneDigitPerKeyPress)
{
    // Each 160-sample frame moves the clock by 20 ticks, matching 20 ms of audio at 8000 Hz. A
    // trailing part-frame shorter than 160 samples is not sent.
    uint16_t seq = 1;
    uint32_t timeStamp = 0;
    const auto sendAudio = [&](const std::vector<int16_t>& Samples) {
        for (size_t at = 0; at + 160 <= Samples.size(); at += 160) {
            TFrame frame;
            std::copy(Samples.begin() + std::ptrdiff_t(at), Samples.begin() + std::ptrdiff_t(at + 160), frame.begin());
            SendToCall(Rtp(0, seq++, timeStamp, 4, Encoded(0, frame)));
            timeStamp += 160;
            Ticks += 20;
        }
    };
    const auto toneClip = [](char Key) {
        // The whole clip is read into memory and converted to samples before sending.
        const IWavFilePtr clip = ToneClip(Key);
        std::vector<uint8_t> bytes(size_t(clip->GetSize()));
        clip->Read(bytes.data(), int32_t(bytes.size()));
        return Samples(bytes.data(), bytes.size());
    };
    sendAudio(toneClip('5'));
    sendAudio(toneClip('#'));
    EXPECT_EQ(Call->GetUserInput(), "5#");

    // The peer sends 8 both ways: the event first, its tones right after.
    std::string event(4, '\0');
    event[0] = 8;
    // Byte 1 sets the end bit and the same 10 as in the earlier events. The duration bytes are
    // left at zero.
    event[1] = char(0x8A);
    SendToCall(Rtp(101, seq++, timeStamp, 4, event));
    sendAudio(toneClip('8'));
    EXPECT_EQ(Call->GetUserInput(), "5#8");
    EXPECT_EQ(Handler->Count("dtmf 8"), 1);
}

}  // namespace
}  // namespace quorel
