// The codec registry and the registration of the built-in codecs.
#include "media/codecs.h"

#include <algorithm>

#include "media/codecgsm.h"
#include "media/codecpcm.h"
#include "media/codecspeex.h"

namespace quorel {

namespace {

// The entry of PayloadType in Entries, or their end; the caller holds the registry's lock.
template <class TEntries>
auto FindEntry(TEntries& Entries, int32_t PayloadType)
{
    return std::find_if(Entries.begin(), Entries.end(), [&](const auto& e) { return e.PayloadType == PayloadType; });
}

}  // namespace

void TCodecRegistry::RegisterCodec(TCodecFactory Factory, int32_t PayloadType)
{
    std::lock_guard<std::mutex> lock(FLock);
    if (auto it = FindEntry(FEntries, PayloadType); it != FEntries.end())
        it->Factory = std::move(Factory);
    else
        FEntries.push_back({PayloadType, std::move(Factory)});
}

bool TCodecRegistry::IsCodecRegistered(int32_t PayloadType) const
{
    std::lock_guard<std::mutex> lock(FLock);
    return FindEntry(FEntries, PayloadType) != FEntries.end();
}

bool TCodecRegistry::CreateCodec(int32_t PayloadType, IAudioCodecPtr& Codec) const
{
    TCodecFactory factory;
    {
        std::lock_guard<std::mutex> lock(FLock);
        if (auto it = FindEntry(FEntries, PayloadType); it != FEntries.end())
            factory = it->Factory;
    }
    if (!factory)
        return false;
    Codec = factory();
    return true;
}

std::vector<int32_t> TCodecRegistry::GetPayloadTypes() const
{
    std::lock_guard<std::mutex> lock(FLock);
    std::vector<int32_t> types;
    for (const TEntry& e : FEntries)
        types.push_back(e.PayloadType);
    return types;
}

void RegisterBuiltinCodecs(TCodecRegistry& Registry, const std::string& SpeexLibrary)
{
    if (TSpeexLibraryPtr speex = TSpeexLibrary::Load(SpeexLibrary)) {
        Registry.RegisterCodec([speex] { return std::make_shared<TCodecSpeex>(speex); }, TCodecSpeex::kPayloadType);
    }
    Registry.RegisterCodec([] { return std::make_shared<TCodecGSM>(); }, TCodecGSM::kPayloadType);
    Registry.RegisterCodec([] { return std::make_shared<TCodecPCMA>(); }, TCodecPCMA::kPayloadType);
    Registry.RegisterCodec([] { return std::make_shared<TCodecPCMU>(); }, TCodecPCMU::kPayloadType);
}

TCodecRegistry& CodecRegistry()
{
    // Filled on first use so that registration cannot be lost to static initialisation
    // order or to the linker dropping unreferenced objects of the static library.
    static TCodecRegistry registry;
    static const bool filled = (RegisterBuiltinCodecs(registry, "libspeex.so.1"), true);
    (void)filled;
    return registry;
}

void RegisterCodec(TCodecFactory Factory, int32_t PayloadType)
{
    CodecRegistry().RegisterCodec(std::move(Factory), PayloadType);
}

bool IsCodecRegistered(int32_t PayloadType)
{
    return CodecRegistry().IsCodecRegistered(PayloadType);
}

bool CreateCodec(int32_t PayloadType, IAudioCodecPtr& Codec)
{
    return CodecRegistry().CreateCodec(PayloadType, Codec);
}

}  // namespace quorel
