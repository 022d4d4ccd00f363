// GSM WAV conversion over libgsm in its WAV49 mode: a block is two frames, packed as 32
// bytes and then 33 bytes.
#include "clips/gsmwav.h"

#include <gsm.h>

#include <cstdint>

#include "base/error.h"
#include "media/audioframe.h"
#include "media/byteorder.h"
#include "media/codecgsm.h"

namespace quorel {

namespace {

TGsmHandle OpenWav49()
{
    TGsmHandle g(gsm_create());
    if (!g)
        throw Error("Unable to allocate or lock memory.");
    int one = 1;
    gsm_option(g.get(), GSM_OPT_WAV49, &one);
    return g;
}

}  // namespace

void GsmToPcm(TMemoryStream& Source, TMemoryStream& Dest)
{
    TGsmHandle g = OpenWav49();
    Source.Seek(0);
    uint8_t block[kGsmBlockBytes];
    gsm_signal pcm[kGsmBlockSamples];
    uint8_t bytes[kGsmBlockPcmBytes];
    while (Source.Read(block, sizeof block) == sizeof block) {
        if (gsm_decode(g.get(), block, pcm) != 0 || gsm_decode(g.get(), block + 33, pcm + kFrameSamples) != 0)
            break;
        PutSamples(bytes, pcm, kGsmBlockSamples);
        Dest.Append(bytes, sizeof bytes);
    }
    Source.Seek(0);
    Dest.Seek(0);
}

void PcmToGsm(TMemoryStream& Source, TMemoryStream& Dest)
{
    TGsmHandle g = OpenWav49();
    Source.Seek(0);
    uint8_t bytes[kGsmBlockPcmBytes];
    gsm_signal pcm[kGsmBlockSamples];
    uint8_t block[kGsmBlockBytes];
    while (Source.Read(bytes, sizeof bytes) == sizeof bytes) {
        GetSamples(pcm, bytes, kGsmBlockSamples);
        gsm_encode(g.get(), pcm, block);
        gsm_encode(g.get(), pcm + kFrameSamples, block + 32);
        Dest.Append(block, sizeof block);
    }
    Source.Seek(0);
    Dest.Seek(0);
}

void WriteGsmWav(TMemoryStream& Gsm, TMemoryStream& Dest)
{
    const auto size = static_cast<uint32_t>(Gsm.Size());
    uint8_t h[kGsmWavHeaderBytes] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
    PutLe32(h + 4, size + 40);
    PutLe32(h + 16, 20);         // format block size
    PutLe16(h + 20, 49);         // GSM 06.10
    PutLe16(h + 22, 1);          // channels
    PutLe32(h + 24, kCallRate);  // samples per second
    PutLe32(h + 28, 1625);       // bytes per second
    PutLe16(h + 32, 65);         // block size
    PutLe16(h + 34, 0);          // bits per sample
    PutLe16(h + 36, 2);          // extra data size
    PutLe16(h + 38, 320);        // samples per block
    h[40] = 'd', h[41] = 'a', h[42] = 't', h[43] = 'a';
    PutLe32(h + 44, size);
    Dest.Write(h, sizeof h);
    Dest.Write(Gsm.Data(), Gsm.Size());
    Gsm.Seek(0);
    Dest.Seek(0);
}

}  // namespace quorel
