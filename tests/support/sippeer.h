// A SIP peer on loopback UDP for driving the engine the way the call flow reads:
//
//     const TReceived invite = peer.Expect("INVITE");
//     invite.Challenge("407");
//     peer.Expect("ACK");
//     peer.Expect("INVITE").Reply("180 Ringing").Reply("200 OK", contact, Sdp("0"));
//
// Expect receives the next datagram and checks how it starts; Reply and Challenge answer
// that request and return once the engine has handled the answer. Also here: the texts a
// peer builds (responses, SDP) and reads (headers, digest parameters), a free-port finder,
// and an engine and an account ready for tests.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sip/account.h"
#include "sip/sip.h"
#include "sip/sipints.h"
#include "sip/sipmessage.h"
#include "support/handler.h"

namespace quorel::test {

// The value of header Name (first occurrence, exact case) in a SIP text, or "".
inline std::string Header(const std::string& Text, const std::string& Name)
{
    const std::string key = "\r\n" + Name + ": ";
    const size_t p = Text.find(key);
    if (p == std::string::npos)
        return {};
    const size_t start = p + key.size();
    return Text.substr(start, Text.find("\r\n", start) - start);
}

// Text with the value of its first header Name (exact case) replaced by Value; unchanged
// without such a header.
inline std::string WithHeader(std::string Text, const std::string& Name, const std::string& Value)
{
    const std::string key = "\r\n" + Name + ": ";
    const size_t p = Text.find(key);
    if (p == std::string::npos)
        return Text;
    const size_t start = p + key.size();
    return Text.replace(start, Text.find("\r\n", start) - start, Value);
}

inline std::string FirstLine(const std::string& Text)
{
    return Text.substr(0, Text.find("\r\n"));
}

// The value of a digest parameter (quoted or not) in a credentials header value.
inline std::string DigestParam(const std::string& Value, const std::string& Name)
{
    for (const std::string& lead : {"Digest " + Name + "=", "," + Name + "="}) {
        const size_t p = Value.find(lead);
        if (p == std::string::npos)
            continue;
        size_t start = p + lead.size();
        if (start < Value.size() && Value[start] == '"')
            return Value.substr(start + 1, Value.find('"', start + 1) - start - 1);
        return Value.substr(start, Value.find(',', start) - start);
    }
    return {};
}

// A response to Request echoing its dialog headers; the To line gets ToTag unless it has one.
inline std::string Reply(const std::string& Request, const std::string& Status, const std::string& Extra = "",
                         const std::string& Body = "", const std::string& ToTag = "PEER")
{
    const TSipMessage req(Request);
    const std::string to = req.ToTag.empty() ? req.ToAddr + ";tag=" + ToTag : req.ToAddr;
    return "SIP/2.0 " + Status + "\r\n" + req.Via + req.FromAddr + "\r\n" + to + "\r\n" + "Call-ID: " + req.CallID +
           "\r\nCSeq: " + req.CSeq + " " + req.Method + "\r\n" + Extra +
           "Content-Length: " + std::to_string(Body.size()) + "\r\n\r\n" + Body;
}

// A digest challenge to Request: 401 asks with WWW-Authenticate, 407 with
// Proxy-Authenticate; the realm is kTestRealm, the nonce "N" + Code, and Qop is offered
// when not empty.
inline constexpr const char* kTestRealm = "quorel.test";
inline std::string Challenge(const std::string& Request, const std::string& Code, const std::string& Qop = "",
                             const std::string& ToTag = "PEER")
{
    const std::string header = Code == "401" ? "WWW-Authenticate" : "Proxy-Authenticate";
    const std::string qop = Qop.empty() ? "" : ", qop=\"" + Qop + "\"";
    return Reply(Request, Code + " Unauthorized",
                 header + ": Digest realm=\"" + kTestRealm + "\", nonce=\"N" + Code + "\"" + qop + "\r\n", "", ToTag);
}

// An audio offer or answer for the payload types listed (e.g. "8 0").
inline std::string Sdp(const std::string& Payloads, const std::string& Address = "127.0.0.1", int Port = 40000)
{
    return "v=0\r\no=- 1 1 IN IP4 " + Address + "\r\ns=-\r\nc=IN IP4 " + Address + "\r\nt=0 0\r\nm=audio " +
           std::to_string(Port) + " RTP/AVP " + Payloads + "\r\n";
}

// An INVITE from bob for user 100 at the engine on EnginePort, coming through a proxy at
// PeerAddress:PeerPort that record-routes; bob's audio is at RtpPort of loopback.
inline std::string IncomingInvite(int EnginePort, int PeerPort, const std::string& CallID,
                                  const std::string& Payloads = "18 8", const std::string& PeerAddress = "127.0.0.1",
                                  int RtpPort = 40000)
{
    const std::string port = std::to_string(PeerPort);
    const std::string sdp = Sdp(Payloads, "127.0.0.1", RtpPort);
    return "INVITE sip:100@127.0.0.1:" + std::to_string(EnginePort) +
           " SIP/2.0\r\n"
           "Via: SIP/2.0/UDP " +
           PeerAddress + ":" + port +
           ";branch=z9hG4bKin1\r\n"
           "Record-Route: <sip:" +
           PeerAddress + ":" + port +
           ";lr>\r\n"
           "From: \"Bob\" <sip:bob@127.0.0.1>;tag=btag\r\n"
           "To: <sip:100@127.0.0.1>\r\n"
           "Call-ID: " +
           CallID +
           "\r\nCSeq: 5 INVITE\r\n"
           "Contact: <sip:bob@127.0.0.1:" +
           port +
           ">\r\n"
           "Content-Type: application/sdp\r\nContent-Length: " +
           std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

// A request of bob's within the call CallID, through the proxy on ProxyPort.
inline std::string InDialogRequest(int EnginePort, int ProxyPort, const std::string& Method, const std::string& CallID,
                                   int CSeq, const std::string& Extra = "", const std::string& Body = "")
{
    const std::string proxy = std::to_string(ProxyPort);
    return Method + " sip:100@127.0.0.1:" + std::to_string(EnginePort) +
           " SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:" +
           proxy + ";branch=z9hG4bK" + Method +
           "\r\n"
           "From: \"Bob\" <sip:bob@127.0.0.1>;tag=btag\r\nTo: <sip:100@127.0.0.1>;tag=ours\r\n"
           "Call-ID: " +
           CallID + "\r\nCSeq: " + std::to_string(CSeq) + " " + Method +
           "\r\n"
           "Contact: <sip:bob@127.0.0.1:" +
           proxy + ">\r\n" + Extra + "Content-Length: " + std::to_string(Body.size()) + "\r\n\r\n" + Body;
}

class TSipPeer;

// One datagram the peer received, which the flow can answer.
class TReceived {
public:
    TReceived(TSipPeer& Peer, std::string Text) : FPeer(&Peer), FText(std::move(Text)) {}

    std::string Text() const { return FText; }
    operator std::string() const { return FText; }
    std::string Line() const { return FirstLine(FText); }
    std::string Header(const std::string& Name) const { return test::Header(FText, Name); }

    // Answers this request with Status ("180 Ringing"); returns once the engine handled it.
    const TReceived& Reply(const std::string& Status, const std::string& Extra = "",
                           const std::string& Body = "") const;
    // Answers this request with a digest challenge ("401" or "407").
    const TReceived& Challenge(const std::string& Code, const std::string& Qop = "") const;

private:
    TSipPeer* FPeer;
    std::string FText;
};

class TSipPeer {
public:
    explicit TSipPeer(const std::string& Address = "127.0.0.1", int Port = 0)
    {
        FSocket = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(Port));
        inet_pton(AF_INET, Address.c_str(), &addr.sin_addr);
        if (FSocket < 0 || bind(FSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("test peer cannot bind " + Address + ":" + std::to_string(Port));
        socklen_t len = sizeof addr;
        getsockname(FSocket, reinterpret_cast<sockaddr*>(&addr), &len);
        FPort = ntohs(addr.sin_port);
    }
    ~TSipPeer() { close(FSocket); }
    TSipPeer(const TSipPeer&) = delete;
    TSipPeer& operator=(const TSipPeer&) = delete;

    int Port() const { return FPort; }
    int LastFromPort() const { return FLastFromPort; }

    // The engine this peer answers: where Deliver sends, and whose handler says when a
    // datagram has been handled.
    void Talk(int EnginePort, std::shared_ptr<TRecordingHandler> Handler)
    {
        FEnginePort = EnginePort;
        FHandler = std::move(Handler);
    }

    // The tag a response puts on a To line without one.
    std::string Tag = "PEER";

    // The next datagram, or nothing after TimeoutMs.
    std::optional<std::string> Receive(int TimeoutMs = 5000)
    {
        pollfd pfd{FSocket, POLLIN, 0};
        if (poll(&pfd, 1, TimeoutMs) <= 0)
            return std::nullopt;
        char buf[8192];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(FSocket, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0)
            return std::nullopt;
        FLastFromPort = ntohs(from.sin_port);
        return std::string(buf, static_cast<size_t>(n));
    }

    // The next datagram; the test fails unless it came and starts with Start (a method,
    // or "SIP/2.0 200" for a response).
    TReceived Expect(const std::string& Start = "")
    {
        const std::optional<std::string> text = Receive();
        EXPECT_TRUE(text.has_value()) << "the engine sent nothing; expected " << Start;
        const std::string got = text.value_or("");
        EXPECT_EQ(got.rfind(Start, 0), 0u) << "expected " << Start << ", got:\n" << got;
        return TReceived(*this, got);
    }

    // The next datagram is Original again, byte for byte: a copy the engine sent again.
    void ExpectCopy(const std::string& Original, int TimeoutMs = 5000)
    {
        const std::optional<std::string> text = Receive(TimeoutMs);
        ASSERT_TRUE(text.has_value()) << "no copy came of:\n" << Original;
        EXPECT_EQ(*text, Original) << "a copy differs from the first";
    }

    // The engine has sent nothing. The check is at once, without a wait: what the engine
    // sends while it handles a datagram leaves before Deliver returns, what a call of the
    // test makes it send leaves before that call returns, loopback UDP queues a datagram
    // here as it is sent, and with an injected clock no other thread of the engine sends.
    void ExpectNothing()
    {
        const std::optional<std::string> text = Receive(0);
        EXPECT_FALSE(text.has_value()) << "unexpected:\n" << text.value_or("");
    }

    void SendTo(int Port, const std::string& Bytes)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(Port));
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        sendto(FSocket, Bytes.data(), Bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

    // Sends Text to the engine; it has been handled on return.
    void Deliver(const std::string& Text)
    {
        if (!FHandler)
            throw std::logic_error("TSipPeer::Deliver before Talk");
        const size_t handled = FHandler->LogCount();
        SendTo(FEnginePort, Text);
        EXPECT_TRUE(FHandler->WaitLogs(handled + 1)) << "the engine did not handle:\n" << Text;
    }

private:
    int FSocket = -1;
    int FPort = 0;
    int FLastFromPort = 0;
    int FEnginePort = 0;
    std::shared_ptr<TRecordingHandler> FHandler;
};

inline const TReceived& TReceived::Reply(const std::string& Status, const std::string& Extra,
                                         const std::string& Body) const
{
    FPeer->Deliver(test::Reply(FText, Status, Extra, Body, FPeer->Tag));
    return *this;
}

inline const TReceived& TReceived::Challenge(const std::string& Code, const std::string& Qop) const
{
    FPeer->Deliver(test::Challenge(FText, Code, Qop, FPeer->Tag));
    return *this;
}

// A UDP port that was free a moment ago.
inline int FreeUdpPort()
{
    TSipPeer probe;
    return probe.Port();
}

// An even port that, with the odd one above it, was free a moment ago: a call's RTP and
// RTCP. Half of a free port is not enough, the even one below may be taken.
inline int FreeEvenPortPair()
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int port = FreeUdpPort() & ~1;
        try {
            TSipPeer rtp("127.0.0.1", port), rtcp("127.0.0.1", port + 1);
            return port;
        } catch (const std::runtime_error&) {
        }
    }
    throw std::runtime_error("no free port pair");
}

// The first of Pairs even ports in a row that, each with the odd one above it, were free a
// moment ago: a range the engine can draw RTP ports from without meeting another program.
inline int FreeEvenPortPairs(int Pairs)
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int first = FreeEvenPortPair();
        try {
            std::vector<std::unique_ptr<TSipPeer>> held;
            for (int port = first; port < first + 2 * Pairs; ++port)
                held.push_back(std::make_unique<TSipPeer>("127.0.0.1", port));
            return first;
        } catch (const std::runtime_error&) {
        }
    }
    throw std::runtime_error("no free port range");
}

// Makes the engine read its local time from Clock and measure elapsed time by it too, so
// that a test moves time for both without waiting.
inline void FollowTestClock(TSipEngine& Engine, std::atomic<TDateTime>& Clock)
{
    TSipEngineHooks hooks = Engine.Hooks();
    hooks.Clock = [&Clock] { return Clock.load(); };
    hooks.ElapsedClock = [&Clock] {
        const std::chrono::duration<double> since(Clock.load() * 86400.0);
        return std::chrono::steady_clock::time_point(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(since));
    };
    Engine.SetHooks(std::move(hooks));
}

// Replaces one of Engine's hooks and keeps the others:
// ReplaceHook(*Engine, &TSipEngineHooks::Resolver, [](const std::string&) { ... }).
template <class THook, class TValue>
void ReplaceHook(TSipEngine& Engine, THook TSipEngineHooks::*Hook, TValue&& Value)
{
    TSipEngineHooks hooks = Engine.Hooks();
    hooks.*Hook = std::forward<TValue>(Value);
    Engine.SetHooks(std::move(hooks));
}

// Moves Clock on by Step and one millisecond more: the day fraction of a date-time rounds,
// and a deadline exactly Step ahead must be reached.
inline void AdvanceClock(std::atomic<TDateTime>& Clock, std::chrono::milliseconds Step)
{
    Clock = Clock.load() + double(Step.count() + 1) / 86400000.0;
}

// Engine, held so that whoever lets go of the last reference also stops it, on their own
// thread. The socket thread keeps the engine alive while it handles a datagram: if a test
// let go meanwhile, that thread would end the engine after the test, and the clock and
// handler it reads, were gone, and the process could exit while it was still at work.
inline std::shared_ptr<TSipEngine> StoppedOnRelease(std::shared_ptr<TSipEngine> Engine)
{
    struct TStopper {
        std::shared_ptr<TSipEngine> Engine;
        ~TStopper()
        {
            try {
                Engine->SetActive(false);  // joins the socket thread
            } catch (const std::exception&) {
                // an un-REGISTER that cannot be sent ends nothing here
            }
        }
    };
    TSipEngine* const engine = Engine.get();
    return std::shared_ptr<TSipEngine>(std::make_shared<TStopper>(TStopper{std::move(Engine)}), engine);
}

// An active engine on a free port that reports to Handler and reads the time from Clock,
// so that tests move time without waiting.
inline std::shared_ptr<TSipEngine> StartEngine(const ISipEventHandlerPtr& Handler, std::atomic<TDateTime>& Clock)
{
    auto engine = StoppedOnRelease(std::dynamic_pointer_cast<TSipEngine>(CreateSipEngine(FreeUdpPort())));
    engine->SetEventHandler(Handler);
    FollowTestClock(*engine, Clock);
    engine->SetActive(true);
    return engine;
}

// alice at example.org, seen locally as 192.0.2.10:5075 (no name is resolved).
inline std::shared_ptr<TAccount> MakeTestAccount()
{
    auto account = std::make_shared<TAccount>("", "127.0.0.1", "alice", "secret", "");
    account->SetServer("example.org");
    account->SetLocalIP("192.0.2.10");
    account->SetMappedLocalIP("");
    account->SetLocalPort(5075);
    return account;
}

}  // namespace quorel::test
