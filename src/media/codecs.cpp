// The codec registry and the registration of the built-in codecs.
#include "media/codecs.h"

#include <algorithm>

#include "base/text.h"
#include "media/codecgsm.h"
#include "media/codecpcm.h"
#include "media/codecspeex.h"

namespace quorel {

namespace {

// The entry of PayloadType in Entries, or their end; the caller holds the registry's lock.
template <class TEntries>
auto FindEntry(TEntries& Entries, int32_t PayloadType)
{
    // First match only; RegisterCodec never adds a second entry for a payload type.
    return std::find_if(Entries.begin(), Entries.end(), [&](const auto& e) { return e.PayloadType == PayloadType; });
}

}  // namespace

bool TRtpEncoding::Matches(const TRtpEncoding& Other) const
{
    // Equal lengths turn the folded prefix test into a whole-name comparison: "pcmu"/8000 matches
    // "PCMU"/8000, "speex" does not match "speex2", and "PCMU"/16000 fails on the rate.
    return ClockRate == Other.ClockRate && Name.size() == Other.Name.size() && StartsWithFolded(Name, Other.Name);
}

void TCodecRegistry::RegisterCodec(TCodecFactory Factory, int32_t PayloadType, TRtpEncoding Encoding)
{
    std::lock_guard<std::mutex> lock(FLock);
    // Replacing in place keeps the entry's first position in the GetPayloadTypes order.
    if (auto it = FindEntry(FEntries, PayloadType); it != FEntries.end()) {
        it->Factory = std::move(Factory);
        it->Encoding = std::move(Encoding);
    } else {
        FEntries.push_back({PayloadType, std::move(Factory), std::move(Encoding)});
    }
}

bool TCodecRegistry::IsCodecRegistered(int32_t PayloadType) const
{
    std::lock_guard<std::mutex> lock(FLock);
    return FindEntry(FEntries, PayloadType) != FEntries.end();
}

bool TCodecRegistry::CreateCodec(int32_t PayloadType, IAudioCodecPtr& Codec) const
{
    // Copied under the lock and run after it. A factory that uses this registry would otherwise
    // deadlock on the non-recursive mutex, and a concurrent re-registration cannot destroy the
    // function while it runs.
    TCodecFactory factory;
    {
        std::lock_guard<std::mutex> lock(FLock);
        if (auto it = FindEntry(FEntries, PayloadType); it != FEntries.end())
            factory = it->Factory;
    }
    // Also false for an entry registered with an empty factory, leaving Codec as it was.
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

TRtpEncoding TCodecRegistry::GetEncoding(int32_t PayloadType) const
{
    std::lock_guard<std::mutex> lock(FLock);
    const auto it = FindEntry(FEntries, PayloadType);
    // No entry yields an empty name and clock rate 0.
    return it != FEntries.end() ? it->Encoding : TRtpEncoding{};
}

void RegisterBuiltinCodecs(TCodecRegistry& Registry, const std::string& SpeexLibrary)
{
    const int32_t rate = static_cast<int32_t>(kCallRate);
    // The lambda's copy of speex keeps the library loaded while the entry exists.
    if (TSpeexLibraryPtr speex = TSpeexLibrary::Load(SpeexLibrary)) {
        Registry.RegisterCodec([speex] { return std::make_shared<TCodecSpeex>(speex); }, TCodecSpeex::kPayloadType,
                               {"speex", rate});  // RFC 5574 section 6
    }
    Registry.RegisterCodec([] { return std::make_shared<TCodecGSM>(); }, TCodecGSM::kPayloadType, {"GSM", rate});
    Registry.RegisterCodec([] { return std::make_shared<TCodecPCMA>(); }, TCodecPCMA::kPayloadType, {"PCMA", rate});
    Registry.RegisterCodec([] { return std::make_shared<TCodecPCMU>(); }, TCodecPCMU::kPayloadType, {"PCMU", rate});
}

TCodecRegistry& CodecRegistry()
{
    // Filled on first use so that registration cannot be lost to static initialisation
    // order or to the linker dropping unreferenced objects of the static library.
    static TCodecRegistry registry;
    // The comma expression runs once, and concurrent first callers wait for it.
    // RegisterBuiltinCodecs fills registry directly, since calling CodecRegistry() from inside it
    // would recursively enter this initialisation.
    static const bool filled = (RegisterBuiltinCodecs(registry, "libspeex.so.1"), true);
    (void)filled;
    return registry;
}

void RegisterCodec(TCodecFactory Factory, int32_t PayloadType, TRtpEncoding Encoding)
{
    // Each free function goes through CodecRegistry(), so the first of them fills in the built-in
    // codecs.
    CodecRegistry().RegisterCodec(std::move(Factory), PayloadType, std::move(Encoding));
}

bool IsCodecRegistered(int32_t PayloadType)
{
    return CodecRegistry().IsCodecRegistered(PayloadType);
}

bool CreateCodec(int32_t PayloadType, IAudioCodecPtr& Codec)
{
    return CodecRegistry().CreateCodec(PayloadType, Codec);
}

TRtpEncoding GetCodecEncoding(int32_t PayloadType)
{
    return CodecRegistry().GetEncoding(PayloadType);
}

int32_t RegisteredPayloadType(IAudioCodec& Codec)
{
    // One level is unwrapped: Speex renumbered to 98 gives 110.
    if (auto* renumbered = dynamic_cast<TRenumberedCodec*>(&Codec))
        return renumbered->Inner().GetPayloadType();
    return Codec.GetPayloadType();
}

}  // namespace quorel
