// Test helpers for driving the engine over real loopback UDP: a peer socket that receives
// what the engine sends and answers it, a free-port finder, and an event handler that
// records every notification and lets a test wait for the engine's socket thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sip/eventhandlerbase.h"
#include "sip/sip.h"
#include "sip/sipints.h"
#include "sip/sipmessage.h"

namespace quorel::test {

class TTestPeer {
public:
    explicit TTestPeer(const std::string& Address = "127.0.0.1", int Port = 0)
    {
        FSocket = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(uint16_t(Port));
        inet_pton(AF_INET, Address.c_str(), &addr.sin_addr);
        if (FSocket < 0 || bind(FSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("test peer cannot bind " + Address + ":" + std::to_string(Port));
        socklen_t len = sizeof addr;
        getsockname(FSocket, reinterpret_cast<sockaddr*>(&addr), &len);
        FPort = ntohs(addr.sin_port);
    }
    ~TTestPeer() { close(FSocket); }
    TTestPeer(const TTestPeer&) = delete;
    TTestPeer& operator=(const TTestPeer&) = delete;

    int Port() const { return FPort; }

    // The next datagram, or nothing after TimeoutMs.
    std::optional<std::string> Receive(int TimeoutMs = 2000)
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
        return std::string(buf, size_t(n));
    }

    void SendTo(int Port, const std::string& Bytes)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(Port));
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        sendto(FSocket, Bytes.data(), Bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

    int LastFromPort() const { return FLastFromPort; }

private:
    int FSocket = -1;
    int FPort = 0;
    int FLastFromPort = 0;
};

// A UDP port that was free a moment ago.
inline int FreeUdpPort()
{
    TTestPeer probe;
    return probe.Port();
}

// An active engine on a free port that reports to Handler and reads the time from Clock,
// so that tests move time without waiting.
inline std::shared_ptr<TSipEngine> StartEngine(const ISipEventHandlerPtr& Handler, std::atomic<TDateTime>& Clock)
{
    auto engine = std::dynamic_pointer_cast<TSipEngine>(CreateSipEngine(FreeUdpPort()));
    engine->SetEventHandler(Handler);
    engine->SetClock([&Clock] { return Clock.load(); });
    engine->SetActive(true);
    return engine;
}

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

// A response to Request, echoing its dialog headers; the To line gets ToTag unless it has one.
inline std::string Reply(const std::string& Request, const std::string& Status, const std::string& Extra = "",
                  const std::string& Body = "")
{
    const TSipMessage req(Request);
    const std::string to = req.ToTag.empty() ? req.ToAddr + ";tag=PEER" : req.ToAddr;
    return "SIP/2.0 " + Status + "\r\n" + req.Via + req.FromAddr + "\r\n" + to + "\r\n" + "Call-ID: " + req.CallID +
           "\r\nCSeq: " + req.CSeq + " " + req.Method + "\r\n" + Extra + "Content-Length: " +
           std::to_string(Body.size()) + "\r\n\r\n" + Body;
}

inline std::string Sdp(const std::string& Payloads, const std::string& Address = "127.0.0.1", int Port = 40000)
{
    return "v=0\r\no=- 1 1 IN IP4 " + Address + "\r\ns=-\r\nc=IN IP4 " + Address + "\r\nt=0 0\r\nm=audio " +
           std::to_string(Port) + " RTP/AVP " + Payloads + "\r\n";
}

inline std::string Challenge(const std::string& Request, const std::string& Code)
{
    const std::string header = Code == "401" ? "WWW-Authenticate" : "Proxy-Authenticate";
    return Reply(Request, Code + " Unauthorized", header + ": Digest realm=\"lab\", nonce=\"N" + Code + "\"\r\n");
}

inline std::string FirstLine(const std::string& Text)
{
    return Text.substr(0, Text.find("\r\n"));
}

// An INVITE from bob for user 100 at the engine on EnginePort, coming through a proxy on
// ProxyPort that record-routes.
inline std::string IncomingInvite(int EnginePort, int ProxyPort, const std::string& CallID,
                                  const std::string& Payloads = "18 8")
{
    const std::string port = std::to_string(ProxyPort);
    const std::string sdp = Sdp(Payloads);
    return "INVITE sip:100@127.0.0.1:" + std::to_string(EnginePort) + " SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:" + port + ";branch=z9hG4bKin1\r\n"
           "Record-Route: <sip:127.0.0.1:" + port + ";lr>\r\n"
           "From: \"Bob\" <sip:bob@127.0.0.1>;tag=btag\r\n"
           "To: <sip:100@127.0.0.1>\r\n"
           "Call-ID: " + CallID + "\r\nCSeq: 5 INVITE\r\n"
           "Contact: <sip:bob@127.0.0.1:" + port + ">\r\n"
           "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

// A request of bob's within the call CallID, through the proxy on ProxyPort.
inline std::string InDialogRequest(int EnginePort, int ProxyPort, const std::string& Method,
                                   const std::string& CallID, int CSeq, const std::string& Extra = "",
                                   const std::string& Body = "")
{
    return Method + " sip:100@127.0.0.1:" + std::to_string(EnginePort) + " SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(ProxyPort) + ";branch=z9hG4bK" + Method + "\r\n"
           "From: \"Bob\" <sip:bob@127.0.0.1>;tag=btag\r\nTo: <sip:100@127.0.0.1>;tag=ours\r\n"
           "Call-ID: " + CallID + "\r\nCSeq: " + std::to_string(CSeq) + " " + Method + "\r\n"
           "Contact: <sip:bob@127.0.0.1:" + std::to_string(ProxyPort) + ">\r\n" + Extra +
           "Content-Length: " + std::to_string(Body.size()) + "\r\n\r\n" + Body;
}

// Records the registration notifications and every received datagram.
class TRecordingHandler : public TSipEventHandlerBase {
public:
    void NotifyRegistrationOk(const ISipAccountPtr&) override { Bump(FRegOk, "ok"); }
    void NotifyRegistrationBye(const ISipAccountPtr&) override { Bump(FRegBye, "bye"); }
    void NotifyLog(const std::string& Text) override
    {
        std::lock_guard lock(FMutex);
        FLogs.push_back(Text);
        FCond.notify_all();
    }

    int RegOk() { std::lock_guard lock(FMutex); return FRegOk; }
    int RegBye() { std::lock_guard lock(FMutex); return FRegBye; }
    std::vector<std::string> Events() { std::lock_guard lock(FMutex); return FEvents; }
    std::vector<std::string> Logs() { std::lock_guard lock(FMutex); return FLogs; }

    // Waits until Count datagrams have been handled and logged.
    bool WaitLogs(size_t Count, int TimeoutMs = 3000)
    {
        std::unique_lock lock(FMutex);
        return FCond.wait_for(lock, std::chrono::milliseconds(TimeoutMs), [&] { return FLogs.size() >= Count; });
    }

    // Waits until the Count-th registration notification has arrived.
    bool WaitEvents(size_t Count, int TimeoutMs = 3000)
    {
        std::unique_lock lock(FMutex);
        return FCond.wait_for(lock, std::chrono::milliseconds(TimeoutMs), [&] { return FEvents.size() >= Count; });
    }

    bool ThrowOnRegistrationOk = false;

private:
    void Bump(int& Counter, const char* Name)
    {
        {
            std::lock_guard lock(FMutex);
            ++Counter;
            FEvents.push_back(Name);
            FCond.notify_all();
        }
        if (ThrowOnRegistrationOk && std::string(Name) == "ok")
            throw std::runtime_error("handler failed");
    }

    std::mutex FMutex;
    std::condition_variable FCond;
    int FRegOk = 0;
    int FRegBye = 0;
    std::vector<std::string> FEvents;
    std::vector<std::string> FLogs;
};

}  // namespace quorel::test
