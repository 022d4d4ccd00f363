// Playback for one call: up to 16 buffers queued by the call's receive path with Play,
// played in order by the speaker's own thread on an 8 kHz playback device.
#pragma once

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "media/mediaints.h"
#include "media/wavedevice.h"

namespace quorel {

constexpr int32_t kSpeakerBuffers = 16;
constexpr int32_t kSpeakerBufferBytes = 2560;

class TSpeakerThread {
public:
    // Starts the thread on device AID and returns once the device is open (or has failed).
    TSpeakerThread(int32_t AID, IAudioBackendPtr Backend);
    // Silences the device at once, dropping queued audio, and waits for the thread.
    ~TSpeakerThread();
    TSpeakerThread(const TSpeakerThread&) = delete;
    TSpeakerThread& operator=(const TSpeakerThread&) = delete;

    // Queues Size bytes (at most kSpeakerBufferBytes) of 16-bit samples in a free buffer;
    // dropped when all buffers are queued.
    void Play(const uint8_t* Buffer, int32_t Size);
    bool BuffersAvailable();
    // Why the device could not be opened; empty when it plays.
    std::string GetErrorText();

private:
    struct THeader {
        std::array<uint8_t, kSpeakerBufferBytes> Data;
        int32_t Length = 0;
        bool InUse = false;  // set by Play, cleared by BufferDone
    };

    void Execute();
    void BufferDone(int32_t Index);
    THeader* FreeHeader();  // the first buffer not in use, null when all are; under FCS

    const int32_t FId;
    const IAudioBackendPtr FBackend;
    std::mutex FCS;  // guards everything below but the buffers' data, which belongs to whoever holds InUse
    std::condition_variable FChanged;
    bool FTerminated = false;
    bool FReady = false;
    std::unique_ptr<IWaveOut> FDevice;
    std::string FErrorText;
    std::array<THeader, kSpeakerBuffers> FHeaders;
    std::array<int32_t, kSpeakerBuffers> FQueue{};  // ring of queued header numbers, in play order
    int32_t FQueueHead = 0;
    int32_t FQueued = 0;
    std::thread FThread;
};

class TSpeaker : public ISipSpeaker {
public:
    // AID: the low 32 bits are the playback device number (−1 for the default device).
    explicit TSpeaker(int64_t AID, IAudioBackendPtr Backend = GetAudioBackend());

    void Play(const uint8_t* Buffer, int32_t Size) override;
    bool BuffersAvailable() override;

    std::string GetErrorText() { return FSpeakerThread->GetErrorText(); }

private:
    std::unique_ptr<TSpeakerThread> FSpeakerThread;
};

}  // namespace quorel
