// The one recording event handler of the tests: every notification of the engine and the
// calls in order, every datagram the engine logged, the calls that were offered, and
// waits for the engine's socket thread to have handled a datagram; with an audio back end
// set, it gives calls devices on media start as the client does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "media/wavedevice.h"
#include "sip/eventhandlerbase.h"
#include "sip/sipints.h"

namespace quorel::test {

class TRecordingHandler : public ISipEventHandler {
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
    void NotifyRegistrationOk(const ISipAccountPtr& Account) override
    {
        AddForAccount(Account, "regok");
        Add("regok");
        if (ThrowOnRegistrationOk)
            throw std::runtime_error("handler failed");
    }
    void NotifyRegistrationBye(const ISipAccountPtr& Account) override
    {
        {
            std::lock_guard lock(FLock);
            FFailures.push_back(Account->GetFailure());
        }
        AddForAccount(Account, "regbye");
        Add("regbye");
    }
    void NotifyLog(const std::string& Text) override
    {
        std::lock_guard lock(FLock);
        FLogs.push_back(Text);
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
        if (backend)
            TSipEventHandlerBase::OpenCallDevices(Call, backend);
    }
    void StopMedia(const ISipCallPtr& Call) override
    {
        Add("stopmedia");
        TSipEventHandlerBase::ReleaseCallDevices(Call);
    }
    void SetAudioBackend(const IAudioBackendPtr& Backend)
    {
        std::lock_guard lock(FLock);
        FBackend = Backend;
    }

    // Set before the engine runs: NotifyRegistrationOk throws after recording.
    bool ThrowOnRegistrationOk = false;

    std::vector<std::string> Events()
    {
        std::lock_guard lock(FLock);
        return FEvents;
    }
    // The registration events of one account (by its user), in order.
    std::vector<std::string> AccountEvents(const std::string& User)
    {
        std::lock_guard lock(FLock);
        const auto found = FAccountEvents.find(User);
        return found == FAccountEvents.end() ? std::vector<std::string>{} : found->second;
    }
    // The account's failure as each NotifyRegistrationBye saw it, in order.
    std::vector<std::string> Failures()
    {
        std::lock_guard lock(FLock);
        return FFailures;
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
    // Every datagram the engine handled, in order.
    std::vector<std::string> Logs()
    {
        std::lock_guard lock(FLock);
        return FLogs;
    }
    size_t LogCount()
    {
        std::lock_guard lock(FLock);
        return FLogs.size();
    }
    // The logged datagrams as one text: what a failing test shows.
    std::string Received()
    {
        std::lock_guard lock(FLock);
        std::string all;
        for (const auto& text : FLogs)
            all += text + "\n----\n";
        return all;
    }
    // Waits until Count datagrams have been handled (and logged) by the engine.
    bool WaitLogs(size_t Count, int TimeoutMs = 10000)
    {
        std::unique_lock lock(FLock);
        return FChanged.wait_for(lock, std::chrono::milliseconds(TimeoutMs), [&] { return FLogs.size() >= Count; });
    }
    // Waits until Count notifications have arrived.
    bool WaitEvents(size_t Count, int TimeoutMs = 10000)
    {
        std::unique_lock lock(FLock);
        return FChanged.wait_for(lock, std::chrono::milliseconds(TimeoutMs), [&] { return FEvents.size() >= Count; });
    }
    // The calls offered by NotifyInvite, oldest first; null for one that is gone. They are
    // kept weakly: a call holds its handler, so a strong reference here would keep both
    // alive for ever.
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
    void AddForAccount(const ISipAccountPtr& Account, const std::string& Event)
    {
        const std::string user = Account ? Account->GetUser() : "";
        std::lock_guard lock(FLock);
        FAccountEvents[user].push_back(Event);
    }

    std::mutex FLock;
    std::condition_variable FChanged;
    std::vector<std::string> FEvents;
    std::vector<std::string> FFailures;
    std::map<std::string, std::vector<std::string>> FAccountEvents;
    std::vector<std::weak_ptr<ISipCall>> FInvites;
    std::vector<std::string> FLogs;
    IAudioBackendPtr FBackend;
};

}  // namespace quorel::test
