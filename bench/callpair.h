// Two engines of ours in one process, calling each other straight over loopback (no
// proxy): each account names the other engine's port as its server (where the engine
// sends everything), and the callee answers every call offered. Calls get devices from
// the audio back end given.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sip/sip.h"
#include "support/handler.h"
#include "support/wait.h"

namespace quorel::bench {

// A UDP port on loopback that was free a moment ago.
inline int32_t FreePort()
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int32_t port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    if (fd >= 0)
        close(fd);
    if (port == 0)
        throw std::runtime_error("no free UDP port");
    return port;
}

struct TCallPair {
    // CalleeServer: where the callee sends, when another phone calls it instead.
    TCallPair(const IAudioBackendPtr& Backend, int32_t PayloadType, int32_t CalleeServer = 0)
        : TCallPair(Backend, Backend, PayloadType, CalleeServer)
    {
    }
    TCallPair(const IAudioBackendPtr& CallerBackend, const IAudioBackendPtr& CalleeBackend, int32_t PayloadType,
              int32_t CalleeServer = 0)
    {
        Caller = Start(CallerHandler, CallerPort);
        Callee = Start(CalleeHandler, CalleePort);
        CallerHandler->SetAudioBackend(CallerBackend);
        CalleeHandler->SetAudioBackend(CalleeBackend);
        Caller->SetCodecs({PayloadType});
        Callee->SetCodecs({PayloadType});
        CallerAccount = Caller->AddAccount("", "127.0.0.1:" + std::to_string(CalleePort), "bob", "bob", "");
        Callee->AddAccount("", "127.0.0.1:" + std::to_string(CalleeServer ? CalleeServer : CallerPort), "alice",
                           "alice", "");
    }
    ~TCallPair()
    {
        for (const auto& call : Calls)
            Caller->EndCall(call);
        test::WaitUntil([&] {
            for (const auto& call : Calls)
                if (call->GetState() != csInactive)
                    return false;
            return true;
        });
        Caller->SetActive(false);
        Callee->SetActive(false);
    }
    TCallPair(const TCallPair&) = delete;
    TCallPair& operator=(const TCallPair&) = delete;

    // Places Count more calls and answers them; false when one did not become active.
    bool AddCalls(size_t Count)
    {
        for (size_t i = 0; i < Count; ++i) {
            Calls.push_back(Caller->AddCall(CallerAccount, "alice", 0, 0));
            if (!test::WaitUntil([&] { return CalleeHandler->Invites().size() >= Calls.size(); }))
                return false;
            const ISipCallPtr incoming = CalleeHandler->Invites().back();
            incoming->SetState(csRinging);
            Callee->AnswerCall(incoming);
            Answered.push_back(incoming);
            if (!test::WaitUntil([&] { return Calls.back()->GetState() == csActive; }))
                return false;
        }
        return true;
    }

    std::shared_ptr<test::TRecordingHandler> CallerHandler = std::make_shared<test::TRecordingHandler>();
    std::shared_ptr<test::TRecordingHandler> CalleeHandler = std::make_shared<test::TRecordingHandler>();
    int32_t CallerPort = 0;
    int32_t CalleePort = 0;
    std::shared_ptr<TSipEngine> Caller;
    std::shared_ptr<TSipEngine> Callee;
    ISipAccountPtr CallerAccount;
    std::vector<ISipCallPtr> Calls;     // the caller's side
    std::vector<ISipCallPtr> Answered;  // the callee's side

private:
    static std::shared_ptr<TSipEngine> Start(const std::shared_ptr<test::TRecordingHandler>& Handler, int32_t& Port)
    {
        Port = FreePort();
        auto engine = std::dynamic_pointer_cast<TSipEngine>(CreateSipEngine(Port));
        engine->SetEventHandler(Handler);
        engine->SetActive(true);
        return engine;
    }
};

}  // namespace quorel::bench
