// PortAudio streams with the callback interface; the callback holds the FIFO lock for a
// copy only.
#include "media/audio_portaudio_stream.h"

#include <algorithm>
#include <cerrno>

#include "base/error.h"
#include "media/audio_portaudio.h"

namespace quorel {

namespace {

// The FIFO limit is this many seconds at the device rate: at 48000 Hz a capture FIFO holds 48000
// samples and a playback FIFO holds 2880.
constexpr double kCaptureFifoSec = 1.0;    // a reader this far behind loses the oldest audio
constexpr double kPlaybackFifoSec = 0.06;  // a writer is held back while this much is queued

}  // namespace

const char* PortAudioErrorText(PaError Error)
{
    switch (Error) {
    case paInvalidDevice: return kErrBadDeviceId;
    case paDeviceUnavailable: return kErrAllocated;
    case paInsufficientMemory: return kErrNoMemory;
    case paInvalidSampleRate:
    case paSampleFormatNotSupported:
    case paInvalidChannelCount:
    case paBadIODeviceCombination: return kErrBadFormat;
    case paNotInitialized:
    case paHostApiNotFound:
    case paInvalidHostApi: return kErrNoDriver;
    // The host error is looked up only for this code, while it still describes the failed call.
    case paUnanticipatedHostError: {
        // ALSA reports a device held by another program as EBUSY.
        const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo();
        // A device that another program holds gives EBUSY with either sign, and both become
        // kErrAllocated.
        if (info != nullptr && (info->errorCode == -EBUSY || info->errorCode == EBUSY))
            return kErrAllocated;
        return Pa_GetErrorText(Error);
    }
    default: return Pa_GetErrorText(Error);
    }
}

PaStreamParameters StreamParameters(PaDeviceIndex Device, bool Input, int Channels)
{
    const PaDeviceInfo* info = Pa_GetDeviceInfo(Device);
    // Value-initialised, so every field not set below, such as the host-specific info, is zero or
    // null.
    PaStreamParameters params{};
    params.device = Device;
    params.channelCount = Channels;
    params.sampleFormat = paInt16;
    // Device must be a valid index, because info is used without a check.
    params.suggestedLatency = Input ? info->defaultLowInputLatency : info->defaultLowOutputLatency;
    return params;
}

TPortAudioStream::TPortAudioStream(std::shared_ptr<TPortAudioBackend> Owner, PaDeviceIndex Device, bool Input,
                                   int Channels, double DeviceRate, uint32_t UserRate)
    : FOwner(std::move(Owner)),
      FChannels(Channels),
      FFifoLimit(static_cast<size_t>(DeviceRate * (Input ? kCaptureFifoSec : kPlaybackFifoSec)))
{
    // Capture converts from the device rate to the user rate, and playback converts the other way;
    // with equal rates there is no resampler and samples pass unchanged.
    if (DeviceRate != UserRate)
        FResampler = Input ? std::make_unique<TResampler>(DeviceRate, UserRate, true)
                           : std::make_unique<TResampler>(UserRate, DeviceRate, true);
    // Capture can go past the limit by one callback's frames before it trims, and the head can run
    // up to the limit before Compact erases, so twice the limit is reserved up front.
    FFifo.reserve(FFifoLimit * 2);
    const PaStreamParameters params = StreamParameters(Device, Input, Channels);
    // If starting fails, the stream is closed here, because a constructor that throws never runs
    // the destructor that would close it.
    std::lock_guard api(FOwner->ApiLock());
    PaError error = Pa_OpenStream(&FStream, Input ? &params : nullptr, Input ? nullptr : &params, DeviceRate,
                                  paFramesPerBufferUnspecified, paClipOff, &TPortAudioStream::Callback, this);
    if (error == paNoError) {
        error = Pa_StartStream(FStream);
        if (error != paNoError)
            Pa_CloseStream(FStream);
    }
    if (error != paNoError)
        throw quorel::Error(PortAudioErrorText(error));
}

TPortAudioStream::~TPortAudioStream()
{
    // Stop wakes any blocked Read or Write and aborts the stream before it is closed.
    Stop();
    std::lock_guard api(FOwner->ApiLock());
    Pa_CloseStream(FStream);
}

void TPortAudioStream::Stop()
{
    {
        std::lock_guard lock(FLock);
        FStopped = true;
        FChanged.notify_all();
        // A second Stop, such as the one the destructor makes after the user's, only sets the flag
        // and notifies again; the abort runs once.
        if (FAborted)
            return;
        FAborted = true;
    }
    // FLock is released before the abort, so a callback waiting for it can finish.
    std::lock_guard api(FOwner->ApiLock());
    Pa_AbortStream(FStream);
}

int TPortAudioStream::Callback(const void* in, void* out, unsigned long frames, const PaStreamCallbackTimeInfo*,
                               PaStreamCallbackFlags, void* self)
{
    auto* stream = static_cast<TPortAudioStream*>(self);
    // Only one direction is opened, so a non-null input buffer means a capture stream.
    return in != nullptr ? stream->OnCapture(static_cast<const int16_t*>(in), frames)
                         : stream->OnPlayback(static_cast<int16_t*>(out), frames);
}

int TPortAudioStream::OnCapture(const int16_t* in, unsigned long frames)
{
    std::lock_guard lock(FLock);
    // The channels are averaged down to mono in 32 bits: the stereo frame (1000, -200) gives 400.
    for (unsigned long f = 0; f < frames; ++f) {
        int32_t sum = 0;
        for (int c = 0; c < FChannels; ++c)
            sum += in[f * FChannels + c];
        FFifo.push_back(static_cast<int16_t>(sum / FChannels));
    }
    // A reader that falls behind loses the oldest audio: with 1.2 s unread against a 1 s limit,
    // the head skips ahead so that only the newest second is left.
    if (FFifo.size() - FFifoHead > FFifoLimit)
        FFifoHead = FFifo.size() - FFifoLimit;
    Compact();
    FChanged.notify_one();
    return paContinue;
}

void TPortAudioStream::Compact()
{
    // Erasing only once the head reaches the limit, or once everything has been read, spreads the
    // cost of moving the remaining samples across many calls.
    if (FFifoHead >= FFifoLimit || FFifoHead == FFifo.size()) {
        FFifo.erase(FFifo.begin(), FFifo.begin() + static_cast<ptrdiff_t>(FFifoHead));
        FFifoHead = 0;
    }
}

int TPortAudioStream::OnPlayback(int16_t* out, unsigned long frames)
{
    std::lock_guard lock(FLock);
    const size_t queued = FFifo.size() - FFifoHead;
    for (unsigned long f = 0; f < frames; ++f) {
        // On underrun the rest is silence: with 100 samples queued and 256 frames asked, frames
        // 100 to 255 are zero, and every channel gets the same mono value.
        const int16_t v = f < queued ? FFifo[FFifoHead + f] : 0;
        for (int c = 0; c < FChannels; ++c)
            out[f * FChannels + c] = v;
    }
    FFifoHead += std::min<size_t>(queued, frames);
    Compact();
    FChanged.notify_one();
    return paContinue;
}

bool TPortAudioStream::Read(int16_t* Samples, size_t Count)
{
    {
        std::lock_guard lock(FLock);
        // A stopped stream fails at once, even when FConverted already holds Count samples.
        if (FStopped)
            return false;
    }
    while (FConverted.size() < Count) {
        {
            std::unique_lock lock(FLock);
            // All queued samples are taken in one go, and the resampler runs outside the lock so
            // the callback is not held up.
            FChanged.wait(lock, [this] { return FStopped || FFifo.size() > FFifoHead; });
            if (FStopped)
                return false;
            FScratch.assign(FFifo.begin() + static_cast<ptrdiff_t>(FFifoHead), FFifo.end());
            FFifo.clear();
            FFifoHead = 0;
        }
        // The resampler can return more or fewer samples than it is given, so the loop runs until
        // Count converted samples are ready; any extra waits for the next Read.
        if (FResampler)
            FResampler->Process(FScratch.data(), FScratch.size(), FConverted);
        else
            FConverted.insert(FConverted.end(), FScratch.begin(), FScratch.end());
    }
    std::copy_n(FConverted.begin(), Count, Samples);
    FConverted.erase(FConverted.begin(), FConverted.begin() + static_cast<ptrdiff_t>(Count));
    return true;
}

bool TPortAudioStream::Write(const int16_t* Samples, size_t Count)
{
    const int16_t* data = Samples;
    size_t left = Count;
    // The conversion runs before the lock is taken, and the resampled block can differ in length
    // from Count.
    if (FResampler) {
        FScratch.clear();
        FResampler->Process(Samples, Count, FScratch);
        data = FScratch.data();
        left = FScratch.size();
    }
    std::unique_lock lock(FLock);
    while (left > 0) {
        FChanged.wait(lock, [this] { return FStopped || FFifo.size() - FFifoHead < FFifoLimit; });
        if (FStopped)
            return false;
        Compact();
        // The write is cut to the room left: with a limit of 2880, 2000 queued and 1500 to go, 880
        // are queued now and the rest wait for the callback.
        const size_t n = std::min(left, FFifoLimit - (FFifo.size() - FFifoHead));
        FFifo.insert(FFifo.end(), data, data + n);
        data += n;
        left -= n;
    }
    // The lock is held, so this only turns false when Count was 0 and the loop never ran; such a
    // Write on a stopped stream then returns false.
    return !FStopped;
}

}  // namespace quorel
