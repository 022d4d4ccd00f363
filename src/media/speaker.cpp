// The playback thread takes queued buffers in order, plays each to the end and gives it
// back. A device that cannot be opened is replaced by one that discards in real time, so
// the buffers keep coming back and the receive path goes on (recording, conference).
#include "media/speaker.h"

#include <algorithm>
#include <cstring>

#include "media/audio_null.h"
#include "media/byteorder.h"

namespace quorel {

// Starts Execute, then blocks until Execute has opened the device or its discarding replacement.
TSpeakerThread::TSpeakerThread(int32_t AID, IAudioBackendPtr Backend) : FId(AID), FBackend(std::move(Backend))
{
    // The thread is started in the body, not the initializer list, so the mutex, condition
    // variable and buffers all exist before Execute touches them.
    FThread = std::thread(&TSpeakerThread::Execute, this);
    std::unique_lock lock(FCS);
    // After this wait FDevice is set and FErrorText is final, so GetErrorText and the destructor
    // never see a half-opened device.
    FChanged.wait(lock, [this] { return FReady; });
}

TSpeakerThread::~TSpeakerThread()
{
    {
        std::lock_guard lock(FCS);
        // Both exits of Execute are covered: FTerminated ends the wait for a buffer, and Stop
        // makes a blocked Write return false. Either way join cannot hang.
        FTerminated = true;
        if (FDevice)
            FDevice->Stop();
        FChanged.notify_all();
    }
    FThread.join();
}

std::string TSpeakerThread::GetErrorText()
{
    std::lock_guard lock(FCS);
    return FErrorText;
}

void TSpeakerThread::Play(const uint8_t* Buffer, int32_t Size)
{
    std::lock_guard lock(FCS);
    THeader* free = FreeHeader();
    if (free == nullptr || Size <= 0)
        return;
    // Longer input is cut to one buffer; for example, 3000 bytes keeps the first 2560.
    const int32_t length = std::min(Size, kSpeakerBufferBytes);
    free->InUse = true;
    free->Length = length;
    std::memcpy(free->Data.data(), Buffer, static_cast<size_t>(length));
    // The ring slot after the last queued one. For example, head 14 with 3 queued gives slot 1. A
    // header stays InUse until BufferDone, and there are as many headers as slots, so the ring
    // cannot overflow.
    FQueue[(FQueueHead + FQueued) % kSpeakerBuffers] = static_cast<int32_t>(free - FHeaders.data());
    ++FQueued;
    FChanged.notify_all();
}

bool TSpeakerThread::BuffersAvailable()
{
    std::lock_guard lock(FCS);
    return FreeHeader() != nullptr;
}

TSpeakerThread::THeader* TSpeakerThread::FreeHeader()
{
    // First fit over the 16 headers, so a freed header is reused before any later one.
    const auto free = std::find_if(FHeaders.begin(), FHeaders.end(), [](const THeader& h) { return !h.InUse; });
    return free != FHeaders.end() ? &*free : nullptr;
}

void TSpeakerThread::BufferDone(int32_t Index)
{
    std::lock_guard lock(FCS);
    FHeaders[Index].InUse = false;
}

void TSpeakerThread::Execute()
{
    SetAudioThreadPriority();
    std::unique_ptr<IWaveOut> device;
    std::string error;
    try {
        // If opening throws, the error text is kept and a discarding device takes its place, so
        // Write still paces the loop.
        device = FBackend->OpenWaveOut(FId, kCallRate);
    } catch (const std::exception& e) {
        error = e.what();
        device = OpenDiscardWaveOut(kCallRate);
    }
    // This pointer is used outside the lock. That holds because FDevice lives until the object is
    // destroyed, and the destructor joins this thread first.
    IWaveOut* out = device.get();
    {
        std::lock_guard lock(FCS);
        FDevice = std::move(device);
        FErrorText = error;
        FReady = true;
        FChanged.notify_all();
    }
    int16_t samples[kSpeakerBufferBytes / 2];
    for (;;) {
        int32_t index;
        {
            std::unique_lock lock(FCS);
            // FTerminated is tested before the queue, so destruction drops any audio still queued.
            FChanged.wait(lock, [this] { return FTerminated || FQueued > 0; });
            if (FTerminated)
                return;
            index = FQueue[FQueueHead];
            FQueueHead = (FQueueHead + 1) % kSpeakerBuffers;
            --FQueued;
        }
        // The buffer is ours until BufferDone: Play only writes buffers not in use.
        const THeader& header = FHeaders[index];
        // An odd trailing byte is dropped. A full buffer gives 1280 samples, which is 160 ms at
        // 8000 Hz.
        const size_t count = static_cast<size_t>(header.Length) / 2;
        GetSamples(samples, header.Data.data(), count);
        const bool played = out->Write(samples, count);
        // The buffer is released only after Write returns, so Play cannot overwrite samples that
        // are being played.
        BufferDone(index);
        if (!played)
            return;
    }
}

// Only the low 32 bits of AID are kept. For example, AID -1 becomes 0xFFFFFFFF, which reads back
// as -1, the default device.
TSpeaker::TSpeaker(int64_t AID, IAudioBackendPtr Backend)
    : FSpeakerThread(
          std::make_unique<TSpeakerThread>(static_cast<int32_t>(static_cast<uint32_t>(AID)), std::move(Backend)))
{
}

void TSpeaker::Play(const uint8_t* Buffer, int32_t Size)
{
    FSpeakerThread->Play(Buffer, Size);
}

bool TSpeaker::BuffersAvailable()
{
    return FSpeakerThread->BuffersAvailable();
}

}  // namespace quorel
