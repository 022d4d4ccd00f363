/*
 * Picks the audio codec for a call and installs it. ChooseCodec walks our preferred payload types
 * in our order against the numbers the offer lists. ApplyCodec takes that choice and wraps the
 * created codec whenever the session's number differs from the registry's payload type.
 */
#include "sip/callcodec.h"

#include "media/codecs.h"
#include "sip/sdp.h"
#include "sip/sipmessage.h"

namespace quorel {

TCodecChoice ChooseCodec(const std::vector<int32_t>& Preferred, const TSipMessage& Offer)
{
    const std::map<int32_t, TRtpEncoding> rtpMaps = AudioRtpMaps(Offer.Sdp);
    // Numbers below kFirstDynamicPayloadType, and dynamic ones with no rtpmap entry, must equal
    // our type; other numbers match when their bound encoding equals ours.
    const auto offers = [&](int32_t Number, int32_t PayloadType) {
        if (Number < kFirstDynamicPayloadType)
            return Number == PayloadType;
        const auto map = rtpMaps.find(Number);
        if (map == rtpMaps.end())
            return Number == PayloadType;
        return map->second.Matches(GetCodecEncoding(PayloadType));
    };
    // Preference order wins over the offer's: Preferred {8, 0} against an offer listing 0 then 8
    // yields 8.
    for (const int32_t pt : Preferred)
        for (int32_t i = 0; i < Offer.GetRtpMapCount(); ++i)
            if (offers(Offer.GetRtpMap(i), pt))
                return {pt, Offer.GetRtpMap(i)};
    // PayloadType stays -1, so the choice tests false.
    return {};
}

void ApplyCodec(ISipCall& Call, TCodecChoice Choice)
{
    const IAudioCodecPtr current = Call.GetAudioCodec();
    // An identical codec under the same number is kept rather than recreated.
    if (current && current->GetPayloadType() == Choice.Number && RegisteredPayloadType(*current) == Choice.PayloadType)
        return;
    IAudioCodecPtr codec;
    CreateCodec(Choice.PayloadType, codec);
    // If CreateCodec yields nothing, the call is given a null codec.
    if (codec && Choice.Number != Choice.PayloadType)
        codec = std::make_shared<TRenumberedCodec>(codec, Choice.Number);
    Call.SetAudioCodec(codec);
}

}  // namespace quorel
