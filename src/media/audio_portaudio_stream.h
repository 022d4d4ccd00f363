// One open PortAudio stream in either direction. PortAudio's callback thread moves
// samples between the device and a FIFO; the device's user thread reads or writes that
// FIFO, resampling between the device's rate and its own.
#pragma once

#include <portaudio.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "media/resampler.h"
#include "media/wavedevice.h"

namespace quorel {

class TPortAudioBackend;

class TPortAudioStream : public IWaveIn, public IWaveOut {
public:
    // Opens and starts Device for Input or output with Channels channels at DeviceRate;
    // the user side runs at UserRate. Throws quorel::Error with the device error texts.
    TPortAudioStream(std::shared_ptr<TPortAudioBackend> Owner, PaDeviceIndex Device, bool Input, int Channels,
                     double DeviceRate, uint32_t UserRate);
    ~TPortAudioStream() override;

    bool Read(int16_t* Samples, size_t Count) override;
    bool Write(const int16_t* Samples, size_t Count) override;
    void Stop() override;

private:
    static int Callback(const void* in, void* out, unsigned long frames, const PaStreamCallbackTimeInfo*,
                        PaStreamCallbackFlags, void* self);
    int OnCapture(const int16_t* in, unsigned long frames);
    int OnPlayback(int16_t* out, unsigned long frames);
    void Compact();  // drops the consumed front of the FIFO; under FLock

    // Keeps PortAudio initialised while the stream exists.
    const std::shared_ptr<TPortAudioBackend> FOwner;
    PaStream* FStream = nullptr;
    const int FChannels;
    const size_t FFifoLimit;                 // device samples held at most
    std::unique_ptr<TResampler> FResampler;  // null when both rates agree
    std::vector<int16_t> FScratch;           // user thread only: samples on their way
    std::vector<int16_t> FConverted;         // user thread only: captured, at the user rate

    std::mutex FLock;  // guards the FIFO and FStopped between the callback and the user thread
    std::condition_variable FChanged;
    std::vector<int16_t> FFifo;
    size_t FFifoHead = 0;
    bool FStopped = false;
    bool FAborted = false;
};

// Mono or stereo 16-bit parameters for Device at its default low latency.
PaStreamParameters StreamParameters(PaDeviceIndex Device, bool Input, int Channels);

// The text for a failed PortAudio call, mapped to the device error texts where one fits.
const char* PortAudioErrorText(PaError Error);

}  // namespace quorel
