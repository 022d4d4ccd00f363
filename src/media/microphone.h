// Capture for one call: a thread that opens a capture device at 8 kHz and hands every
// 20 ms frame (160 samples) to the call attached to the microphone, one at a time.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "media/deviceslot.h"
#include "media/mediaints.h"
#include "media/wavedevice.h"

namespace quorel {

// Receives one captured frame of kFrameSamples samples.
using TOnMicrophone = std::function<void(int16_t* Frame)>;

class TMicrophoneThread {
public:
    // Starts capturing from device AID on Backend and returns once the device is open or
    // has failed. A device that cannot be opened is replaced by one that captures silence
    // in real time, so that the call's send path still runs (DTMF, RTP, recording).
    TMicrophoneThread(int32_t AID, TOnMicrophone AOnMicrophone, IAudioBackendPtr Backend);
    // Stops the device and waits for the thread.
    ~TMicrophoneThread();
    TMicrophoneThread(const TMicrophoneThread&) = delete;
    TMicrophoneThread& operator=(const TMicrophoneThread&) = delete;

    // Why the device could not be opened ("Specified device identifier is out of
    // range." ...); empty while capture runs.
    std::string GetErrorText();

private:
    void Execute();

    const int32_t FId;
    const TOnMicrophone FOnMicrophone;
    const IAudioBackendPtr FBackend;
    TDeviceSlot<IWaveIn> FDevice;
    std::mutex FLock;  // guards FErrorText and FReady
    std::condition_variable FOpened;
    bool FReady = false;
    std::string FErrorText;
    std::thread FThread;
};

class TMicrophone : public ISipMicrophone {
public:
    // AID: the low 32 bits are the capture device number (−1 for the default device).
    explicit TMicrophone(int64_t AID, IAudioBackendPtr Backend = GetAudioBackend());
    ~TMicrophone() override;

    IMediaCallPtr GetCall() override;
    void SetCall(const IMediaCallPtr& Call) override;

    std::string GetErrorText() { return FMicrophoneThread->GetErrorText(); }

private:
    void OnFrame(int16_t* Frame);

    std::recursive_mutex FCS;  // guards FCall; a frame is delivered outside it
    IMediaCallPtr FCall;
    std::unique_ptr<TMicrophoneThread> FMicrophoneThread;
};

}  // namespace quorel
