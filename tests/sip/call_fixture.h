// Shared pieces of the call tests: an account with fixed addresses and an event handler
// that records what a call reports.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/microphone.h"
#include "media/speaker.h"
#include "media/wavedevice.h"
#include "sip/account.h"
#include "sip/sipints.h"

namespace quorel::test {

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

// Records every notification (the call's own and the engine's) in order, keeps the calls
// that were offered, and lets a test wait for the engine's socket thread.
class TCallEventRecorder : public ISipEventHandler {
public:
    void NotifyInvite(const ISipCallPtr& Call) override
    {
        {
            std::lock_guard lock(FLock);
            FInvites.push_back(Call);
        }
        Add("invite");
    }
    void NotifyRingback(const ISipCallPtr&) override { Add("ringback"); }
    void NotifySilence(const ISipCallPtr&) override { Add("silence"); }
    void NotifyDtmf(const ISipCallPtr&, char Digit) override { Add(std::string("dtmf ") + Digit); }
    void NotifyInviteOk(const ISipCallPtr&) override { Add("inviteok"); }
    void NotifyBye(const ISipCallPtr&) override { Add("bye"); }
    void NotifyWavStopped(const ISipCallPtr&) override { Add("wavstopped"); }
    void NotifyRegistrationOk(const ISipAccountPtr&) override { Add("regok"); }
    void NotifyRegistrationBye(const ISipAccountPtr&) override { Add("regbye"); }
    void NotifyLog(const std::string& Text) override
    {
        std::lock_guard lock(FLock);
        FLogTexts.push_back(Text);
        ++FLogs;
        FChanged.notify_all();
    }
    // With an audio back end set, media start gives the call a speaker and a microphone
    // on it, as the client does; without one the call gets no devices.
    void StartMedia(const ISipCallPtr& Call) override
    {
        Add("startmedia");
        IAudioBackendPtr backend;
        {
            std::lock_guard lock(FLock);
            backend = FBackend;
        }
        if (!backend)
            return;
        Call->SetSpeaker(std::make_shared<TSpeaker>(Call->GetAudioOutDeviceID(), backend));
        const auto microphone = std::make_shared<TMicrophone>(Call->GetAudioInDeviceID(), backend);
        Call->SetMicrophone(microphone);
        microphone->SetCall(Call);
    }
    void StopMedia(const ISipCallPtr& Call) override
    {
        Add("stopmedia");
        if (const auto microphone = Call->GetMicrophone())
            microphone->SetCall(nullptr);
        Call->SetMicrophone(nullptr);
        Call->SetSpeaker(nullptr);
    }
    void SetAudioBackend(const IAudioBackendPtr& Backend)
    {
        std::lock_guard lock(FLock);
        FBackend = Backend;
    }

    std::vector<std::string> Events()
    {
        std::lock_guard lock(FLock);
        return FEvents;
    }
    int Count(const std::string& Name)
    {
        std::lock_guard lock(FLock);
        int n = 0;
        for (const auto& e : FEvents)
            n += e == Name;
        return n;
    }
    void Clear()
    {
        std::lock_guard lock(FLock);
        FEvents.clear();
    }
    size_t Logs()
    {
        std::lock_guard lock(FLock);
        return FLogs;
    }
    // Waits until Count datagrams have been handled (and logged) by the engine.
    bool WaitLogs(size_t Count, int TimeoutMs = 3000)
    {
        std::unique_lock lock(FLock);
        return FChanged.wait_for(lock, std::chrono::milliseconds(TimeoutMs), [&] { return FLogs >= Count; });
    }
    // Every datagram the engine received, in order: what a failing test shows.
    std::string Received()
    {
        std::lock_guard lock(FLock);
        std::string all;
        for (const auto& text : FLogTexts)
            all += text + "\n----\n";
        return all;
    }
    // The calls offered by NotifyInvite, oldest first; null for one that is gone. The
    // recorder keeps them weakly: a call holds its handler, so a strong reference here
    // would keep both alive for ever.
    std::vector<ISipCallPtr> Invites()
    {
        std::lock_guard lock(FLock);
        std::vector<ISipCallPtr> calls;
        for (const auto& call : FInvites)
            calls.push_back(call.lock());
        return calls;
    }

private:
    void Add(const std::string& Event)
    {
        std::lock_guard lock(FLock);
        FEvents.push_back(Event);
        FChanged.notify_all();
    }
    std::mutex FLock;
    std::condition_variable FChanged;
    std::vector<std::string> FEvents;
    std::vector<std::weak_ptr<ISipCall>> FInvites;
    std::vector<std::string> FLogTexts;
    size_t FLogs = 0;
    IAudioBackendPtr FBackend;
};

}  // namespace quorel::test
