// The RTP session on its own, over loopback UDP with real sockets: a raw test socket
// stands for the peer's RTP and RTCP ports, the test thread plays the capture thread.
// What goes on the wire is compared with headers built here byte by byte.
#include "media/rtpsession.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "media/rtcp.h"
#include "support/wait.h"

namespace quorel {
namespace {

// One plain UDP socket on 127.0.0.1: what a peer's media port is to the session.
class TRawPeer {
public:
    explicit TRawPeer(int APort = 0)
    {
        FSocket = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr = Address(APort);
        socklen_t len = sizeof addr;
        if (FSocket < 0 || bind(FSocket, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            getsockname(FSocket, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            close(FSocket);
            throw std::runtime_error("cannot bind 127.0.0.1:" + std::to_string(APort));
        }
        FPort = ntohs(addr.sin_port);
    }
    ~TRawPeer() { close(FSocket); }
    TRawPeer(const TRawPeer&) = delete;
    TRawPeer& operator=(const TRawPeer&) = delete;

    int32_t Port() const { return FPort; }

    // The next datagram, or nothing after TimeoutMs.
    std::optional<std::string> Receive(int TimeoutMs = 5000)
    {
        pollfd pfd{FSocket, POLLIN, 0};
        if (poll(&pfd, 1, TimeoutMs) <= 0)
            return std::nullopt;
        char buf[2048];
        const ssize_t n = recv(FSocket, buf, sizeof buf, 0);
        return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buf, size_t(n)));
    }

    void SendTo(int32_t APort, const std::string& Bytes)
    {
        const sockaddr_in to = Address(APort);
        sendto(FSocket, Bytes.data(), Bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

private:
    static sockaddr_in Address(int32_t APort)
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(uint16_t(APort));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return addr;
    }
    int FSocket = -1;
    int32_t FPort = 0;
};

// An even port whose odd neighbour was free a moment ago too: RTP and RTCP.
int32_t FreeEvenPortPair()
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int32_t port = TRawPeer().Port() & ~1;
        try {
            TRawPeer rtp(port), rtcp(port + 1);
            return port;
        } catch (const std::runtime_error&) {
        }
    }
    throw std::runtime_error("no free port pair");
}

std::string Bytes(std::initializer_list<uint8_t> Values)
{
    return {Values.begin(), Values.end()};
}

// Network-order bytes, written out here rather than with the code under test.
std::string Be16(uint32_t V)
{
    return {char(V >> 8), char(V)};
}
std::string Be32(uint32_t V)
{
    return Be16(V >> 16) + Be16(V);
}

// The fixed header the session must write: version 2, no padding, extension or CSRC.
std::string RtpHeader(bool Marker, uint8_t PayloadType, uint16_t SeqNo, uint32_t TimeStamp, uint32_t SSRC)
{
    return Bytes({0x80, uint8_t((Marker ? 0x80 : 0) | PayloadType)}) + Be16(SeqNo) + Be32(TimeStamp) + Be32(SSRC);
}

// The SDES part every report ends with: one chunk with our CNAME, then its end and
// padding to a word.
std::string Sdes(uint32_t SSRC)
{
    const std::string cname = "quorel-" + std::to_string(SSRC);
    std::string items = Bytes({1, uint8_t(cname.size())}) + cname + '\0';
    items.resize((items.size() + 3) / 4 * 4, '\0');
    return Bytes({0x81, 202}) + Be16(uint32_t((8 + items.size()) / 4 - 1)) + Be32(SSRC) + items;
}

// What the owner was handed on the receive path, in order.
struct TSeen {
    std::mutex Lock;
    std::vector<std::string> Audio;  // payload type, sequence number, payload
    std::string Digits;
    std::vector<bool> InProgress;
};

// A session on a free port pair with its negotiated peer on another; the handlers
// record what the owner would be handed.
class RtpSession : public testing::Test {
protected:
    void SetUp() override
    {
        for (int attempt = 0; attempt < 50 && !PeerRtcp; ++attempt) {
            Peer = std::make_unique<TRawPeer>();
            try {
                PeerRtcp = std::make_unique<TRawPeer>(Peer->Port() + 1);
            } catch (const std::runtime_error&) {
            }
        }
        ASSERT_TRUE(PeerRtcp) << "no two adjacent free ports";
        Session = MakeSession(Seen);
        Session->SetRtcpInterval(RtcpIntervalMs());
        Session->SetRemoteAddress("127.0.0.1");
        Session->SetRemotePort(Peer->Port());
        LocalPort = FreeEvenPortPair();
        Session->Open(LocalPort);
    }

    virtual uint32_t RtcpIntervalMs() { return 60000; }

    std::unique_ptr<TRtpSession> MakeSession(TSeen& Into, uint32_t SSRC = 0x0A0B0C0D)
    {
        TRtpSessionHandlers handlers;
        handlers.HoldOwner = [this]() -> std::shared_ptr<const void> {
            ++OwnerAsked;
            return OwnerGone ? nullptr : std::make_shared<int>(0);
        };
        handlers.Audio = [&Into](const TRtpPacketView& Packet) {
            std::lock_guard lock(Into.Lock);
            Into.Audio.push_back(
                std::to_string(Packet.Header.PayloadType) + " " + std::to_string(Packet.Header.SeqNo) + " " +
                std::string(reinterpret_cast<const char*>(Packet.Payload), size_t(Packet.PayloadSize)));
        };
        handlers.TelephoneEvent = [&Into](char Digit, bool InProgress) {
            std::lock_guard lock(Into.Lock);
            if (Digit != '\0')
                Into.Digits += Digit;
            Into.InProgress.push_back(InProgress);
        };
        return std::make_unique<TRtpSession>(SSRC, handlers);
    }

    // One capture turn whose frame is Payload at PayloadType, or no frame at all.
    static void Turn(TRtpSession& S, const std::optional<std::string>& Payload, uint8_t PayloadType = 0,
                     bool Send = true)
    {
        S.SendFrame([&](uint8_t* Out, TRtpFrame& Frame) {
            if (!Payload)
                return false;
            std::copy(Payload->begin(), Payload->end(), Out);
            Frame = {PayloadType, int32_t(Payload->size()), 160, Send};
            return true;
        });
    }
    void Turn(const std::optional<std::string>& Payload, uint8_t PayloadType = 0, bool Send = true)
    {
        Turn(*Session, Payload, PayloadType, Send);
    }

    // The next Count datagrams at the peer's RTP port, fewer when they stop coming.
    std::vector<std::string> AtPeer(size_t Count)
    {
        std::vector<std::string> got;
        while (got.size() < Count) {
            const auto packet = Peer->Receive();
            if (!packet)
                break;
            got.push_back(*packet);
        }
        return got;
    }

    // Packets the receive path handed to the owner. The receive statistics start over
    // with each new SSRC, so they cannot tell.
    size_t Taken()
    {
        std::lock_guard lock(Seen.Lock);
        return Seen.Audio.size() + Seen.InProgress.size();
    }
    // Sends Packet to the session's RTP port from From and waits until the receive thread
    // has handled it (taken or ignored).
    void SendToSession(const std::string& Packet, TRawPeer& From)
    {
        From.SendTo(LocalPort, Packet);
        ++Handled;
        ASSERT_TRUE(test::WaitUntil([&] { return Taken() + Session->GetStatistics().PacketsIgnored >= Handled; }))
            << "packet " << Handled << " not handled";
    }

    std::unique_ptr<TRawPeer> Peer, PeerRtcp;
    int32_t LocalPort = 0;
    std::atomic<bool> OwnerGone{false};
    std::atomic<int> OwnerAsked{0};
    TSeen Seen;
    size_t Handled = 0;
    std::unique_ptr<TRtpSession> Session;
};

TEST_F(RtpSession, EveryFrameLeavesAtTheNextTurnUnlessHeld)
{
    const uint32_t ssrc = Session->GetSSRC();
    const std::string a(160, 'a'), b(160, 'b'), c(33, 'c'), d(33, 'd'), e(20, 'e');
    // Each turn sends what the turn before made; the sequence number and the timestamp
    // go on for a frame made while held, and a turn with nothing to send with makes none.
    const struct {
        std::optional<std::string> Frame;
        uint8_t PayloadType;
        bool Send;
        std::string Expected;  // sent at this turn
    } script[] = {
        {a, 0, true, ""},
        {b, 0, true, RtpHeader(false, 0, 0, 0, ssrc) + a},
        {c, 3, false, RtpHeader(false, 0, 1, 160, ssrc) + b},
        {d, 3, true, ""},
        {std::nullopt, 0, true, RtpHeader(false, 3, 3, 480, ssrc) + d},
        {e, 8, true, ""},
        {e, 8, true, RtpHeader(false, 8, 4, 640, ssrc) + e},
    };
    std::vector<std::string> expected;
    for (const auto& turn : script) {
        Turn(turn.Frame, turn.PayloadType, turn.Send);
        if (!turn.Expected.empty())
            expected.push_back(turn.Expected);
    }
    // Sends arrive in order: a packet sent at a wrong turn shows before the last one.
    EXPECT_EQ(AtPeer(expected.size()), expected);
    const TRtpStatistics figures = Session->GetStatistics();
    EXPECT_EQ(figures.PacketsSent, 4u);
    EXPECT_EQ(figures.OctetsSent, 160u + 160u + 33u + 20u);
}

TEST_F(RtpSession, QueuedDigitsGoAsEventPacketsOnTheAudioSequence)
{
    const uint32_t ssrc = Session->GetSSRC();
    const std::string audio(160, 'x');
    Turn(audio);
    Session->QueueDigits("A5");
    for (int i = 0; i < 11; ++i)
        Turn(audio);
    EXPECT_EQ(Session->QueuedDigits(), "");

    // "A" has no event: that turn sends the audio. Then nine packets of event 5 (RFC
    // 4733), the first with the marker, all with the timestamp of the event's start and
    // a duration that grows by a frame; the end packet three times on its own sequence
    // numbers; audio again after them.
    std::vector<std::string> expected{RtpHeader(false, 0, 0, 0, ssrc) + audio};
    for (uint32_t i = 0; i < 11; ++i) {
        const bool end = i >= 8;
        const uint32_t duration = 160 * std::min(i + 1, 9u);
        expected.push_back(RtpHeader(i == 0, 101, uint16_t(1 + i), 160, ssrc) + Bytes({5, uint8_t(end ? 0x8A : 0x0A)}) +
                           Be16(duration));
    }
    expected.push_back(RtpHeader(false, 0, 12, 1600, ssrc) + audio);
    EXPECT_EQ(AtPeer(expected.size()), expected);
}

TEST_F(RtpSession, ReceivedAudioAndEventsReachTheOwner)
{
    SendToSession(RtpHeader(false, 0, 7, 160, 42) + "hello", *Peer);
    SendToSession(RtpHeader(true, 8, 8, 320, 42) + "world", *Peer);
    // An event in progress, repeated, then ended three times: one digit.
    for (uint16_t duration = 160; duration <= 480; duration += 160)
        SendToSession(
            RtpHeader(duration == 160, 101, uint16_t(9 + duration / 160), 480, 42) + Bytes({3, 0x0A}) + Be16(duration),
            *Peer);
    for (uint16_t copy = 0; copy < 3; ++copy)
        SendToSession(RtpHeader(false, 101, uint16_t(13 + copy), 480, 42) + Bytes({3, 0x8A}) + Be16(640), *Peer);
    // Not RTP (version 1): counted and dropped.
    SendToSession("\x40" + RtpHeader(false, 0, 16, 800, 42).substr(1), *Peer);
    // An owner going away takes nothing, and nothing is counted.
    OwnerGone = true;
    const int asked = OwnerAsked;
    Peer->SendTo(LocalPort, RtpHeader(false, 0, 17, 960, 42) + "gone");
    ASSERT_TRUE(test::WaitUntil([&] { return OwnerAsked > asked; }));
    OwnerGone = false;
    SendToSession(RtpHeader(false, 0, 18, 1120, 42) + "back", *Peer);

    std::lock_guard lock(Seen.Lock);
    EXPECT_EQ(Seen.Audio, (std::vector<std::string>{"0 7 hello", "8 8 world", "0 18 back"}));
    EXPECT_EQ(Seen.Digits, "3");
    EXPECT_EQ(Seen.InProgress, (std::vector<bool>{true, true, true, false, false, false}));
    const TRtpStatistics figures = Session->GetStatistics();
    EXPECT_EQ(figures.PacketsReceived, 9u);
    EXPECT_EQ(figures.PacketsIgnored, 1u);
}

TEST_F(RtpSession, LatchesToANewSourceOnlyAfterFivePacketsInARow)
{
    const auto from = [](uint16_t SeqNo, uint32_t SSRC) { return RtpHeader(false, 0, SeqNo, 0, SSRC) + "x"; };
    TRawPeer intruder, moved;
    SendToSession(from(1, 1), *Peer);
    // Four from another source, the peer between, four more: never five in a row.
    for (uint16_t i = 0; i < 8; ++i) {
        SendToSession(from(uint16_t(100 + i), 666), intruder);
        if (i == 3)
            SendToSession(from(2, 1), *Peer);
    }
    // A new SSRC from one address starts the count again.
    for (uint16_t i = 0; i < 4; ++i)
        SendToSession(from(uint16_t(3 + i), 1), moved);
    EXPECT_EQ(Taken(), 2u);
    EXPECT_EQ(Session->GetStatistics().PacketsIgnored, 12u);
    for (uint16_t i = 0; i < 5; ++i)
        SendToSession(from(uint16_t(7 + i), 2), moved);
    EXPECT_EQ(Taken(), 3u) << "the fifth in a row latches";

    // Sends follow the latched source, and the negotiated address is a stranger now.
    Turn(std::string(4, 'y'));
    Turn(std::string(4, 'y'));
    EXPECT_TRUE(moved.Receive().has_value());
    SendToSession(from(3, 1), *Peer);
    EXPECT_EQ(Taken(), 3u);

    // The same port named again keeps the latch; a new one from the peer's SDP drops it.
    Session->SetRemotePort(Peer->Port());
    Turn(std::string(4, 'z'));
    EXPECT_TRUE(moved.Receive().has_value());
    TRawPeer renegotiated;
    Session->SetRemotePort(renegotiated.Port());
    Turn(std::string(4, 'w'));
    EXPECT_EQ(renegotiated.Receive().value_or("").substr(12), "zzzz");
    SendToSession(from(12, 2), moved);
    EXPECT_EQ(Taken(), 3u) << "the latched source forgotten";
}

class RtpSessionRtcp : public RtpSession {
protected:
    uint32_t RtcpIntervalMs() override { return 50; }
};

// Reports from the session, byte for byte: a receiver report about the stream it hears
// while it sends nothing, a sender report once it has sent.
TEST_F(RtpSessionRtcp, ReportBytes)
{
    const uint32_t ssrc = Session->GetSSRC();

    SendToSession(RtpHeader(false, 0, 1, 0, 0x5151) + std::string(10, 'a'), *Peer);
    SendToSession(RtpHeader(false, 0, 3, 320, 0x5151) + std::string(10, 'a'), *Peer);  // one lost
    // A report between the two packets already took the loss figure of its interval.
    bool reportBetween = false;
    std::string rr;
    while (rr.empty()) {
        const auto got = PeerRtcp->Receive();
        ASSERT_TRUE(got.has_value()) << "no receiver report";
        if (got->size() < 8 + 24 || uint8_t((*got)[1]) != 201 || uint8_t((*got)[0]) != 0x81)
            continue;
        if (got->substr(16, 4) == Be32(1))
            reportBetween = true;
        else
            rr = *got;
    }
    const std::string jitter = rr.substr(8 + 12, 4);
    EXPECT_EQ(rr, Bytes({0x81, 201}) + Be16(7) + Be32(ssrc) +  // RR with one block
                      Be32(0x5151) + Bytes({uint8_t(reportBetween ? 128 : 85), 0, 0, 1}) + Be32(3) + jitter + Be32(0) +
                      Be32(0) +  // no SR heard: no LSR, no delay
                      Sdes(ssrc));
    EXPECT_LT(uint32_t(uint8_t(jitter[2]) << 8 | uint8_t(jitter[3])), 8000u) << "under a second";

    // Two packets sent: a sender report follows (one may come after the first packet).
    Turn(std::string(20, 's'));
    Turn(std::string(20, 's'));
    const uint64_t before = NtpNow();
    Turn(std::string(20, 's'));
    std::string sr;
    while (sr.empty()) {
        const auto got = PeerRtcp->Receive();
        ASSERT_TRUE(got.has_value()) << "no sender report";
        if (got->size() >= 28 && uint8_t((*got)[1]) == 200 && got->substr(20, 4) == Be32(2))
            sr = *got;
    }
    const uint64_t after = NtpNow();
    ASSERT_GE(sr.size(), 28u + 24u);
    const auto* ntp = reinterpret_cast<const uint8_t*>(sr.data()) + 8;
    uint64_t sent = 0;
    for (int i = 0; i < 8; ++i)
        sent = sent << 8 | ntp[i];
    EXPECT_GE(sent, before) << "the report's NTP time is when it was made";
    EXPECT_LE(sent, after);
    EXPECT_EQ(sr.substr(0, 8), Bytes({0x81, 200}) + Be16(12) + Be32(ssrc));
    EXPECT_EQ(sr.substr(16, 12), Be32(480) + Be32(2) + Be32(40)) << "RTP time, packets, octets";
    EXPECT_EQ(sr.substr(28, 4), Be32(0x5151));
    EXPECT_EQ(sr.substr(28 + 24), Sdes(ssrc));
}

// Two sessions that send to each other learn the round trip from each other's reports.
TEST_F(RtpSessionRtcp, TwoSessionsExchangeReports)
{
    Session.reset();
    TSeen seenA, seenB;
    auto a = MakeSession(seenA, 0xAAAA0001);
    auto b = MakeSession(seenB, 0xBBBB0002);
    const int32_t portA = FreeEvenPortPair();
    const int32_t portB = FreeEvenPortPair();
    ASSERT_NE(portA, portB);
    for (auto* s : {a.get(), b.get()}) {
        s->SetRtcpInterval(50);
        s->SetRemoteAddress("127.0.0.1");
    }
    a->SetRemotePort(portB);
    b->SetRemotePort(portA);
    a->Open(portA);
    b->Open(portB);

    ASSERT_TRUE(test::WaitUntil([&] {
        Turn(*a, std::string(160, 'a'));
        Turn(*b, std::string(160, 'b'));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return a->GetStatistics().RoundTripMs >= 0 && b->GetStatistics().RoundTripMs >= 0;
    })) << "no round trip";
    ASSERT_TRUE(test::WaitUntil([&] {
        return b->GetStatistics().PacketsReceived == a->GetStatistics().PacketsSent &&
               a->GetStatistics().PacketsReceived == b->GetStatistics().PacketsSent;
    }));
    for (TRtpSession* s : {a.get(), b.get()}) {
        const TRtpStatistics f = s->GetStatistics();
        EXPECT_LT(f.RoundTripMs, 1000.0);
        EXPECT_GE(f.ReportsReceived, 1u);
        EXPECT_GE(f.ReportsSent, 1u);
        EXPECT_EQ(f.PacketsLost, 0);
        EXPECT_EQ(f.PeerPacketsLost, 0);
    }
}

TEST_F(RtpSession, SocketsOpenOnTheHeldPortAndCloseForGood)
{
    Session->Close();
    // The port promised to the peer stays ours until the socket takes it over.
    const int32_t port = FreeEvenPortPair();
    Session->HoldPort(TUdpPortHold(port));
    EXPECT_THROW(TRawPeer{port}, std::runtime_error);
    Session->Open(port);
    LocalPort = port;
    SendToSession(RtpHeader(false, 0, 1, 0, 9) + "held", *Peer);

    // Closed: sends are dropped, nothing is received; a second close is harmless.
    Session->Close();
    Session->Close();
    Turn(std::string(4, 'q'));
    Turn(std::string(4, 'q'));
    EXPECT_EQ(Session->GetStatistics().PacketsSent, 0u);

    // Opened again without a hold it binds afresh; a taken RTP port throws, a taken RTCP
    // port costs only the reports.
    {
        TRawPeer taken(port);
        EXPECT_THROW(Session->Open(port), Error);
    }
    TRawPeer rtcpTaken(port + 1);
    Session->Open(port);
    SendToSession(RtpHeader(false, 0, 2, 160, 9) + "open", *Peer);
    Turn(std::string(4, 'r'));
    EXPECT_EQ(Peer->Receive().value_or("").substr(12), "qqqq") << "the packet made while closed";
    std::lock_guard lock(Seen.Lock);
    EXPECT_EQ(Seen.Audio, (std::vector<std::string>{"0 1 held", "0 2 open"}));
}

}  // namespace
}  // namespace quorel
