// The base for an application's own event handler. Every notification is ignored:
// override the ones you need. Media start is not ignored: StartMedia gives the call its
// devices exactly as the client component does, so that a handler built on this base has
// calls with audio both ways without copying any media code.
//
//   StartMedia  a speaker on the call's playback device (GetAudioOutDeviceID) and a
//               microphone on its capture device (GetAudioInDeviceID), the microphone
//               attached to the call: each captured frame drives the call's RTP send
//               path, so without it the call sends no RTP at all (and a far end that
//               watches for incoming RTP hangs up after a while).
//   StopMedia   detaches the microphone and lets both devices go.
//
// Devices open on the audio back end given at construction, or on the process's back end
// (GetAudioBackend, chosen by QUOREL_AUDIO or SetAudioBackend) when none is given. A
// device that cannot open leaves its direction silent and says why through the
// microphone's or speaker's error text; the call goes on. A handler that picks devices
// itself overrides both operations; one that wants no devices at all (a signalling test)
// overrides them to do nothing. Both run at once on the thread that starts or stops the
// call's media, under the call's media lock and no list lock.
#pragma once

#include <memory>
#include <string>

#include "media/wavedevice.h"
#include "sip/sipints.h"

namespace quorel {

class TMicrophone;
class TSpeaker;

// The devices OpenCallDevices gave a call; each says through its error text whether it opened.
struct TCallDevices {
    std::shared_ptr<TSpeaker> Speaker;
    std::shared_ptr<TMicrophone> Microphone;
};

class TSipEventHandlerBase : public ISipEventHandler {
public:
    explicit TSipEventHandlerBase(IAudioBackendPtr ABackend = nullptr) : FBackend(std::move(ABackend)) {}

    void NotifyInvite(const ISipCallPtr&) override {}
    void NotifyRingback(const ISipCallPtr&) override {}
    void NotifySilence(const ISipCallPtr&) override {}
    void NotifyDtmf(const ISipCallPtr&, char) override {}
    void NotifyInviteOk(const ISipCallPtr&) override {}
    void NotifyBye(const ISipCallPtr&) override {}
    void NotifyWavStopped(const ISipCallPtr&) override {}
    void NotifyRegistrationOk(const ISipAccountPtr&) override {}
    void NotifyRegistrationBye(const ISipAccountPtr&) override {}
    void NotifyLog(const std::string&) override {}
    void StartMedia(const ISipCallPtr& Call) override;
    void StopMedia(const ISipCallPtr& Call) override;

    // What StartMedia and StopMedia do, for handlers that do not derive from this base
    // (the client component's): Backend null means the process's back end.
    static TCallDevices OpenCallDevices(const ISipCallPtr& Call, const IAudioBackendPtr& Backend);
    static void ReleaseCallDevices(const ISipCallPtr& Call);

private:
    const IAudioBackendPtr FBackend;
};

}  // namespace quorel
