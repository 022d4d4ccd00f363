// The call lab: Kamailio as record-routing proxy and registrar with digest users, and
// baresip as a second phone registered to it. Both are started and stopped by the tests,
// on ports of their own, in a scratch folder of their own.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "interop/lab.h"
#include "interop/lossyrelay.h"

namespace quorel::lab {

// Test users of the proxy (test-only credentials).
inline const std::vector<std::pair<std::string, std::string>> kCallUsers = {
    {"alice", "alice-secret"}, {"bob", "bob-secret"}, {"carol", "carol-secret"}};

// A TCP port that was free a moment ago.
int FreeTcpPort();

// The system's own Kamailio configuration, run unchanged on 127.0.0.1:Port() with the
// given subscribers in a text database. With a Relay (a TLossyRelay made for it, whose
// server it becomes) the proxy names the relay's address as its own and handles the phones
// as behind a NAT, so that every datagram between them and the proxy passes the relay.
class TProxy {
public:
    explicit TProxy(const std::vector<std::pair<std::string, std::string>>& Users = kCallUsers,
                    TLossyRelay* Relay = nullptr);
    int Port() const { return FPort; }
    // The server text an account of ours is given: "127.0.0.1:" + port.
    std::string Server() const { return "127.0.0.1:" + std::to_string(FPort); }
    std::string Locations() const;
    // Binds User of our domain to Contact for an hour, as a registration would, for a
    // phone that cannot register itself; throws when the proxy refuses.
    void AddLocation(const std::string& User, const std::string& Contact) const;
    std::string Log() const { return FProcess->Log(); }
    // The log's last 20,000 characters, enough to show what a failed test went through.
    std::string LogTail() const
    {
        const std::string log = Log();
        return log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
    }

private:
    TScratchDir FDir;
    int FPort;
    std::string FCtl;
    std::unique_ptr<TProcess> FProcess;
};

// baresip registered to a proxy as User, with a tone of ToneHz as its microphone and its
// decoded audio recorded into a file per call, driven through its TCP control interface.
class TBaresip {
public:
    // AnswerMode: "auto" answers every call at once, "manual" lets it ring. Outbound:
    // where its requests go instead of the proxy's own address (a relay's server text).
    TBaresip(const TProxy& Proxy, const std::string& User, const std::string& Password,
             const std::string& AnswerMode = "auto", int ToneHz = 440, const std::string& Outbound = "");
    ~TBaresip();
    TBaresip(const TBaresip&) = delete;
    TBaresip& operator=(const TBaresip&) = delete;

    int SipPort() const { return FSipPort; }
    // Sends one control command ("dial", "hangup", "hold", "resume", "sndcode", ...) and
    // returns the response's data; throws when baresip refuses it.
    std::string Command(const std::string& Name, const std::string& Params = "");
    // Waits for an event of the given type ("REGISTER_OK", "CALL_ESTABLISHED",
    // "CALL_CLOSED", ...), returning its whole JSON text, or "" after Timeout. Events seen
    // before are kept, so an event that came early is still found.
    std::string WaitEvent(const std::string& Type,
                          std::chrono::milliseconds Timeout = std::chrono::milliseconds(10000));
    // Every event received so far, one JSON text each.
    std::vector<std::string> Events();
    std::string Log() const { return FProcess->Log(); }
    // The WAV file into which baresip records what it received in its latest call (its
    // audio filter dumps each call's decoded audio), or "" before the first call.
    std::string ReceivedAudio() const;

private:
    void Connect();
    // Reads what is pending (up to WaitMs for the first bytes) into the event list and the
    // response slot.
    void Pump(int WaitMs);

    TScratchDir FDir;
    int FSipPort;
    int FCtrlPort;
    int FSocket = -1;
    int FToken = 0;
    std::string FInput;
    std::vector<std::string> FEvents;
    std::vector<std::string> FResponses;
    std::unique_ptr<TProcess> FProcess;
};

}  // namespace quorel::lab
