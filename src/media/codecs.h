// Audio codecs and the process-wide codec registry.
//
// A codec turns one 20 ms frame (160 samples of 8 kHz 16-bit mono PCM) into one RTP
// payload and back. Each call owns its own codec instance; Encode runs on the capture
// thread and Decode on the RTP receive thread, so every codec keeps its encoder and
// decoder state apart and needs no lock.
//
// The registry maps RTP payload types to factories. The built-in codecs register on the
// registry's first use, in the order 110 (only when the Speex library loads), 3, 8, 0.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/audioframe.h"

namespace quorel {

// Samples in one audio frame, signed as the codec interface counts.
inline constexpr int32_t kCodecFrameSamples = static_cast<int32_t>(kFrameSamples);
// Bytes in one audio frame.
inline constexpr int32_t kCodecFrameBytes = kCodecFrameSamples * 2;
// Most PCM bytes one Decode writes: the room of the receive path's frame buffer and of
// a jitter buffer slot. Longer payloads are cut to what fits.
inline constexpr int32_t kCodecMaxPcmBytes = 1024;
// Most payload bytes one Encode writes: the payload room of an RTP packet.
inline constexpr int32_t kCodecMaxPayloadBytes = 1024;

class IAudioCodec {
public:
    virtual ~IAudioCodec() = default;

    // Samples per frame; 160 for every codec.
    virtual int32_t GetFrameSize() = 0;
    // The RTP payload type this codec sends and understands.
    virtual int32_t GetPayloadType() = 0;
    // Decodes Size payload bytes into Pcm and returns the number of PCM bytes written.
    // Pcm must have room for kCodecMaxPcmBytes bytes (512 samples); nothing beyond that
    // is ever written and nothing beyond Payload[Size - 1] is read, whatever Size is.
    virtual int32_t Decode(const uint8_t* Payload, int16_t* Pcm, int32_t Size) = 0;
    // Encodes one frame of kCodecFrameSamples samples into Payload and returns the number
    // of payload bytes written. Payload must have room for kCodecMaxPayloadBytes bytes.
    virtual int32_t Encode(const int16_t* Pcm, uint8_t* Payload) = 0;
};
using IAudioCodecPtr = std::shared_ptr<IAudioCodec>;

// Creates a new, independent codec instance.
using TCodecFactory = std::function<IAudioCodecPtr()>;

// An RTP encoding as SDP names it in "a=rtpmap" (RFC 4566 section 6): encoding name and
// clock rate. Names compare without regard to case (RFC 4855 section 3).
struct TRtpEncoding {
    std::string Name;
    int32_t ClockRate = 0;
    bool Matches(const TRtpEncoding& Other) const;
};

// An ordered table of payload types and factories. The process has one (below); tests
// and tools may build their own.
class TCodecRegistry {
public:
    // Replaces the factory of an existing entry with that payload type, else appends one.
    // Encoding names the codec for a payload number a peer chose (dynamic types).
    void RegisterCodec(TCodecFactory Factory, int32_t PayloadType, TRtpEncoding Encoding = {});
    bool IsCodecRegistered(int32_t PayloadType) const;
    // Stores a new instance from the matching entry's factory in Codec and returns true;
    // leaves Codec untouched and returns false when no entry matches.
    bool CreateCodec(int32_t PayloadType, IAudioCodecPtr& Codec) const;
    // The registered payload types in registration order.
    std::vector<int32_t> GetPayloadTypes() const;
    // The encoding registered with PayloadType; an empty name when none was.
    TRtpEncoding GetEncoding(int32_t PayloadType) const;

private:
    struct TEntry {
        int32_t PayloadType;
        TCodecFactory Factory;
        TRtpEncoding Encoding;
    };
    // Entries are normally written only at start-up; the lock keeps a late registration
    // from racing with calls that create codecs. Factories run outside it.
    mutable std::mutex FLock;
    std::vector<TEntry> FEntries;
};

// Registers the built-in codecs into Registry: Speex (110, "speex/8000") when
// SpeexLibrary can be loaded, then GSM (3), A-law (8) and mu-law (0) with their RFC 3551
// names.
void RegisterBuiltinCodecs(TCodecRegistry& Registry, const std::string& SpeexLibrary);

// The process-wide registry, created and filled with the built-in codecs (Speex from
// "libspeex.so.1") on first use.
TCodecRegistry& CodecRegistry();

void RegisterCodec(TCodecFactory Factory, int32_t PayloadType, TRtpEncoding Encoding = {});
bool IsCodecRegistered(int32_t PayloadType);
bool CreateCodec(int32_t PayloadType, IAudioCodecPtr& Codec);
TRtpEncoding GetCodecEncoding(int32_t PayloadType);

// Payload types from 96 on are bound to an encoding by each session's SDP (RFC 3551
// section 3); those below are fixed.
inline constexpr int32_t kFirstDynamicPayloadType = 96;

// A codec under the number a session gave its encoding: a peer's offer may carry Speex
// at 98 while the registry knows it at 110. Sends and recognises packets as PayloadType.
class TRenumberedCodec : public IAudioCodec {
public:
    TRenumberedCodec(IAudioCodecPtr Codec, int32_t PayloadType) : FCodec(std::move(Codec)), FPayloadType(PayloadType) {}
    int32_t GetFrameSize() override { return FCodec->GetFrameSize(); }
    int32_t GetPayloadType() override { return FPayloadType; }
    int32_t Decode(const uint8_t* Payload, int16_t* Pcm, int32_t Size) override
    {
        return FCodec->Decode(Payload, Pcm, Size);
    }
    int32_t Encode(const int16_t* Pcm, uint8_t* Payload) override { return FCodec->Encode(Pcm, Payload); }
    IAudioCodec& Inner() { return *FCodec; }

private:
    const IAudioCodecPtr FCodec;
    const int32_t FPayloadType;
};

// The payload type the registry knows Codec by: its own, or for a renumbered codec that
// of the codec inside.
int32_t RegisteredPayloadType(IAudioCodec& Codec);

}  // namespace quorel
