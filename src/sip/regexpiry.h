// The lifetime a registrar granted in its 200 OK to REGISTER, and when to renew it.
// Registrars may grant less than was asked for; renewing only after the usual interval
// would leave the phone unreachable once the binding has expired.
#pragma once

#include <cstdint>
#include <string>

namespace quorel {

// Seconds granted to Contact in a 200 OK to REGISTER (Text), from the expires parameters of
// the Contact entries: the entry whose URI is Contact, else the shortest among the entries
// with Contact's user and host (a registrar may rewrite our Contact), else the shortest of
// all (ours cannot be told apart); without any, the Expires header; -1 when none is there
// (RFC 3261 section 10.2.4).
int32_t GrantedExpires(const std::string& Text, const std::string& Contact);

// Seconds after which a registration granted for Granted seconds is renewed: half the
// grant, never later than Usual and never sooner than 1.
int32_t RefreshSecondsFor(int32_t Granted, int32_t Usual);

}  // namespace quorel
