// Narrow-band Speex codec through the run-time bound library.
#include "media/codecspeex.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace quorel {

namespace {

template <typename F>
bool Bind(void* Handle, const char* Name, F& Function)
{
    // A missing symbol leaves null and returns false, which stops the && chain in Load at the
    // first gap.
    Function = reinterpret_cast<F>(dlsym(Handle, Name));
    return Function != nullptr;
}

// Rounds to the nearest integer, halves to even, and clips rather than wraps values beyond
// the 16-bit range: the decoder may overshoot on loud input, and a wrapped sample is a
// loud click.
int16_t ToSample(float Value)
{
    // NaN is checked first because clamp lets it through; 40000.0 becomes 32767 and -40000.0
    // becomes -32768.
    if (std::isnan(Value))
        return 0;
    Value = std::clamp(Value, -32768.0f, 32767.0f);
    return static_cast<int16_t>(std::lrintf(Value));
}

}  // namespace

TSpeexLibraryPtr TSpeexLibrary::Load(const std::string& Name)
{
    // RTLD_NOW resolves every symbol at load, so unresolvable dependencies fail here instead of at
    // a later call.
    void* handle = dlopen(Name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return nullptr;
    // Owned before binding, so each early return below drops lib and its destructor closes the
    // handle.
    std::shared_ptr<TSpeexLibrary> lib(new TSpeexLibrary(handle));
    const bool bound =
        Bind(handle, "speex_bits_read_from", lib->speex_bits_read_from) &&
        Bind(handle, "speex_decoder_init", lib->speex_decoder_init) &&
        Bind(handle, "speex_decode", lib->speex_decode) && Bind(handle, "speex_bits_reset", lib->speex_bits_reset) &&
        Bind(handle, "speex_encode", lib->speex_encode) && Bind(handle, "speex_bits_nbytes", lib->speex_bits_nbytes) &&
        Bind(handle, "speex_bits_write", lib->speex_bits_write) &&
        Bind(handle, "speex_bits_init", lib->speex_bits_init) &&
        Bind(handle, "speex_encoder_init", lib->speex_encoder_init) &&
        Bind(handle, "speex_lib_get_mode", lib->speex_lib_get_mode) &&
        Bind(handle, "speex_encoder_ctl", lib->speex_encoder_ctl) &&
        Bind(handle, "speex_decoder_ctl", lib->speex_decoder_ctl) &&
        Bind(handle, "speex_bits_destroy", lib->speex_bits_destroy) &&
        Bind(handle, "speex_encoder_destroy", lib->speex_encoder_destroy) &&
        Bind(handle, "speex_decoder_destroy", lib->speex_decoder_destroy);
    // Also refused when the library reports no narrow-band mode, which each codec constructor
    // needs.
    if (!bound || !(lib->speex_lib_get_mode)(SPEEX_MODEID_NB))
        return nullptr;
    return lib;
}

TSpeexLibrary::~TSpeexLibrary()
{
    // Runs once the last reference goes, including those held by every codec and every registered
    // factory.
    dlclose(FHandle);
}

TCodecSpeex::TCodecSpeex(TSpeexLibraryPtr Library) : FLib(std::move(Library))
{
    // Parenthesised: the header's macro of that name would bypass the loaded library.
    const SpeexMode* mode = (FLib->speex_lib_get_mode)(SPEEX_MODEID_NB);
    encstate = FLib->speex_encoder_init(mode);
    decstate = FLib->speex_decoder_init(mode);
    // A constructor that throws gets no destructor call, so the state that did initialise is
    // destroyed here; the bits are initialised only after this check, leaving nothing else to
    // undo.
    if (!encstate || !decstate) {
        if (encstate)
            FLib->speex_encoder_destroy(encstate);
        if (decstate)
            FLib->speex_decoder_destroy(decstate);
        throw std::bad_alloc();
    }
    FLib->speex_bits_init(&encbits);
    // Quality 10 goes as int to SPEEX_SET_QUALITY and as float to SPEEX_SET_VBR_QUALITY, since
    // each ctl reads its argument through a pointer of the type it expects.
    float vbrQuality = static_cast<float>(q);
    FLib->speex_encoder_ctl(encstate, SPEEX_SET_SAMPLING_RATE, &smpRt);
    FLib->speex_encoder_ctl(encstate, SPEEX_SET_QUALITY, &q);
    FLib->speex_encoder_ctl(encstate, SPEEX_SET_VBR_QUALITY, &vbrQuality);
    FLib->speex_encoder_ctl(encstate, SPEEX_GET_FRAME_SIZE, &encframe);

    FLib->speex_bits_init(&decbits);
    int enhancement = 0;
    FLib->speex_decoder_ctl(decstate, SPEEX_GET_FRAME_SIZE, &decframe);
    FLib->speex_decoder_ctl(decstate, SPEEX_SET_ENH, &enhancement);

    // At least the library's frame size, so the library never writes past the vector, and at least
    // 160, so the sample loops never read past it.
    FEncFloats.assign(std::max(encframe, kCodecFrameSamples), 0.0f);
    FDecFloats.assign(std::max(decframe, kCodecFrameSamples), 0.0f);
}

TCodecSpeex::~TCodecSpeex()
{
    FLib->speex_bits_destroy(&encbits);
    FLib->speex_encoder_destroy(encstate);
    FLib->speex_bits_destroy(&decbits);
    FLib->speex_decoder_destroy(decstate);
}

int32_t TCodecSpeex::Decode(const uint8_t* Payload, int16_t* Pcm, int32_t Size)
{
    SpeexBits* bits = nullptr;
    // Size 0 or below leaves bits null and Payload unread.
    if (Size > 0) {
        // Only the first frame is decoded and no frame comes near this length, so the
        // bit buffer never has to grow.
        const int32_t len = std::min(Size, kCodecMaxPayloadBytes);
        FLib->speex_bits_read_from(&decbits, reinterpret_cast<const char*>(Payload), len);
        bits = &decbits;
    }
    // Without bits the decoder conceals the lost frame.
    if (FLib->speex_decode(decstate, bits, FDecFloats.data()) != 0) {
        std::memset(Pcm, 0, kCodecFrameBytes);
        return kCodecFrameBytes;
    }
    for (int32_t i = 0; i < kCodecFrameSamples; ++i)
        Pcm[i] = ToSample(FDecFloats[i]);
    return kCodecFrameBytes;
}

int32_t TCodecSpeex::Encode(const int16_t* Pcm, uint8_t* Payload)
{
    for (int32_t i = 0; i < kCodecFrameSamples; ++i)
        FEncFloats[i] = Pcm[i];
    // Zeroes the tail that exists only when the library's frame is longer than 160.
    std::fill(FEncFloats.begin() + kCodecFrameSamples, FEncFloats.end(), 0.0f);
    // Reset before each encode so the payload carries only this frame.
    FLib->speex_bits_reset(&encbits);
    FLib->speex_encode(encstate, FEncFloats.data(), &encbits);
    // Capped at the RTP payload room; speex_bits_write returns the bytes it wrote.
    const int32_t n = std::min(FLib->speex_bits_nbytes(&encbits), kCodecMaxPayloadBytes);
    return FLib->speex_bits_write(&encbits, reinterpret_cast<char*>(Payload), n);
}

}  // namespace quorel
