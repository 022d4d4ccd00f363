// The digest challenge of a 401, 403 or 407, as an account (for REGISTER) or a call (for
// INVITE and REFER) keeps it for the credentials of its retry.
#pragma once

#include <string>

#include "sip/guids.h"
#include "sip/sipints.h"
#include "sip/sipmessage.h"

namespace quorel {

struct TDigestChallenge {
    std::string Res;  // the status that carried it: "401", "403" or "407"
    std::string Realm;
    std::string Nonce;
    std::string Opaque;
    std::string Qop;

    static TDigestChallenge Of(const TSipMessage& Challenge)
    {
        return {Challenge.Res, Challenge.Realm, Challenge.Nonce, Challenge.Opaque, Challenge.Qop};
    }

    // Holder is an ISipAccount or an ISipCall: each keeps the challenge field by field.
    template <typename THolder>
    void StoreIn(THolder& Holder) const
    {
        Holder.SetRes(Res);
        Holder.SetOpaque(Opaque);
        Holder.SetQop(Qop);
        Holder.SetNonce(Nonce);
        Holder.SetRealm(Realm);
    }
};

// Keeps a challenge (401, 403 or 407) in the call for the credentials of the retry, and
// gives the retry a fresh branch.
inline void StoreCallChallenge(ISipCall& Call, const TSipMessage& Challenge)
{
    TDigestChallenge::Of(Challenge).StoreIn(Call);
    Call.SetBranch(NewBranch());
}

}  // namespace quorel
