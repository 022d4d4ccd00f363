#include "sip/callcodec.h"

#include <algorithm>

#include "media/codecs.h"
#include "sip/sipmessage.h"

namespace quorel {

int32_t ChooseCodec(const std::vector<int32_t>& Preferred, const TSipMessage& Offer)
{
    std::vector<int32_t> offered;
    offered.reserve(size_t(std::max(Offer.GetRtpMapCount(), 0)));
    for (int32_t i = 0; i < Offer.GetRtpMapCount(); ++i)
        offered.push_back(Offer.GetRtpMap(i));
    for (const int32_t pt : Preferred)
        if (std::find(offered.begin(), offered.end(), pt) != offered.end())
            return pt;
    return -1;
}

void ApplyCodec(ISipCall& Call, int32_t PayloadType)
{
    const IAudioCodecPtr current = Call.GetAudioCodec();
    if (current && current->GetPayloadType() == PayloadType)
        return;
    IAudioCodecPtr codec;
    CreateCodec(PayloadType, codec);
    Call.SetAudioCodec(codec);
}

}  // namespace quorel
