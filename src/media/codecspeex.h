// Narrow-band Speex codec (payload type 110) on libspeex, bound at run time.
//
// TSpeexLibrary loads the shared library and looks up its entry points; payload type 110
// is registered only when that succeeds. Every codec instance keeps a reference to the
// library, so the library stays loaded while any codec state it created is alive.
#pragma once

#include <speex/speex.h>

#include <memory>
#include <string>
#include <vector>

#include "media/codecs.h"

namespace quorel {

class TSpeexLibrary;
using TSpeexLibraryPtr = std::shared_ptr<const TSpeexLibrary>;

class TSpeexLibrary {
public:
    // Loads the library named Name (a file name the dynamic loader searches for, or a
    // path); nullptr when it cannot be loaded or lacks one of the entry points.
    static TSpeexLibraryPtr Load(const std::string& Name);
    ~TSpeexLibrary();
    TSpeexLibrary(const TSpeexLibrary&) = delete;
    TSpeexLibrary& operator=(const TSpeexLibrary&) = delete;

    decltype(&::speex_bits_read_from) speex_bits_read_from = nullptr;
    decltype(&::speex_decoder_init) speex_decoder_init = nullptr;
    decltype(&::speex_decode) speex_decode = nullptr;
    decltype(&::speex_bits_reset) speex_bits_reset = nullptr;
    decltype(&::speex_encode) speex_encode = nullptr;
    decltype(&::speex_bits_nbytes) speex_bits_nbytes = nullptr;
    decltype(&::speex_bits_write) speex_bits_write = nullptr;
    decltype(&::speex_bits_init) speex_bits_init = nullptr;
    decltype(&::speex_encoder_init) speex_encoder_init = nullptr;
    decltype(&::speex_lib_get_mode) speex_lib_get_mode = nullptr;
    decltype(&::speex_encoder_ctl) speex_encoder_ctl = nullptr;
    decltype(&::speex_decoder_ctl) speex_decoder_ctl = nullptr;
    decltype(&::speex_bits_destroy) speex_bits_destroy = nullptr;
    decltype(&::speex_encoder_destroy) speex_encoder_destroy = nullptr;
    decltype(&::speex_decoder_destroy) speex_decoder_destroy = nullptr;

private:
    explicit TSpeexLibrary(void* Handle) : FHandle(Handle) {}
    void* FHandle;
};

class TCodecSpeex : public IAudioCodec {
public:
    static constexpr int32_t kPayloadType = 110;

    // Library must be a loaded library (not null).
    explicit TCodecSpeex(TSpeexLibraryPtr Library);
    ~TCodecSpeex() override;
    TCodecSpeex(const TCodecSpeex&) = delete;
    TCodecSpeex& operator=(const TCodecSpeex&) = delete;

    int32_t GetFrameSize() override { return kCodecFrameSamples; }
    int32_t GetPayloadType() override { return kPayloadType; }
    // Decodes the first frame of the payload; always 320 bytes. An empty payload is
    // concealed as a lost frame, a corrupt one plays as silence.
    int32_t Decode(const uint8_t* Payload, int16_t* Pcm, int32_t Size) override;
    int32_t Encode(const int16_t* Pcm, uint8_t* Payload) override;

private:
    TSpeexLibraryPtr FLib;
    SpeexBits encbits{};
    SpeexBits decbits{};
    void* encstate = nullptr;
    void* decstate = nullptr;
    int encframe = 0;
    int decframe = 0;
    int smpRt = static_cast<int>(kCallRate);
    int q = 10;
    // Frame buffers sized from the frame sizes the library reports.
    std::vector<float> FEncFloats;
    std::vector<float> FDecFloats;
};

}  // namespace quorel
