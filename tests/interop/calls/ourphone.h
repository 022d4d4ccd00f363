// An engine of ours as a phone of the call lab, and the waits the call tests share.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "interop/calls/calllab.h"
#include "media/audio_file.h"
#include "sip/datetime.h"
#include "sip/sip.h"
#include "support/handler.h"
#include "support/sippeer.h"

namespace quorel::lab {

// One engine of ours with one account, registered unless told not to.
struct TOurPhone {
    TOurPhone(const TProxy& Proxy, const std::string& User, const std::string& Password, bool Register = true)
        : TOurPhone(Proxy.Server(), User, Password, Register)
    {
    }
    // Server: where the account's requests go ("127.0.0.1:" + port), such as a relay's.
    // RealTime: the engine keeps its own clocks, so that its timer thread sends copies and
    // gives up on its own (over a lossy link); otherwise it follows Clock, which the test
    // moves, and its transaction timers run only when the test calls RunTimers.
    TOurPhone(const std::string& Server, const std::string& User, const std::string& Password, bool Register = true,
              bool RealTime = false)
    {
        if (RealTime) {
            Engine =
                test::StoppedOnRelease(std::dynamic_pointer_cast<TSipEngine>(CreateSipEngine(test::FreeUdpPort())));
            Engine->SetEventHandler(Handler);
            Engine->SetActive(true);
        } else {
            Engine = test::StartEngine(Handler, Clock);
        }
        Account = Engine->AddAccount("", Server, User, Password, "");
        if (!Register)
            return;
        Engine->RegisterAccount(Account);
        if (!WaitUntil([&] { return Account->GetState() == rsConnected; }))
            throw std::runtime_error(User + " did not register");
    }
    // The engine reads Clock on its socket thread: stop that thread before Clock goes.
    ~TOurPhone()
    {
        if (Engine && Engine->GetActive())
            Engine->SetActive(false);
    }
    TOurPhone(const TOurPhone&) = delete;
    TOurPhone& operator=(const TOurPhone&) = delete;

    // Calls get devices on the file back end: Capture is what the microphone hears, what
    // the speaker plays is written to Played.
    void UseAudioFiles(const std::string& Capture, const std::string& Played)
    {
        Handler->SetAudioBackend(std::make_shared<TFileAudioBackend>(Capture, Played, true));
    }

    // The next call offered, once it has rung; marked ringing as the client does.
    ISipCallPtr WaitInvite(std::chrono::milliseconds Timeout = std::chrono::seconds(15))
    {
        if (!WaitUntil([&] { return Handler->Invites().size() > Offered; }, Timeout))
            return nullptr;
        const ISipCallPtr call = Handler->Invites().at(Offered++);
        if (call)
            call->SetState(csRinging);
        return call;
    }
    size_t Offered = 0;

    std::shared_ptr<test::TRecordingHandler> Handler = std::make_shared<test::TRecordingHandler>();
    std::atomic<TDateTime> Clock{NowDateTime()};
    std::shared_ptr<TSipEngine> Engine;
    ISipAccountPtr Account;
};

// How many events of Type baresip has reported so far.
inline int Count(TBaresip& Phone, const std::string& Type)
{
    int n = 0;
    for (const std::string& event : Phone.Events())
        n += event.find("\"type\":\"" + Type + "\"") != std::string::npos;
    return n;
}

inline bool WaitState(const ISipCallPtr& Call, TCallState State,
                      std::chrono::milliseconds Timeout = std::chrono::seconds(10))
{
    return WaitUntil([&] { return Call->GetState() == State; }, Timeout);
}

}  // namespace quorel::lab
