// The address in a header that names one (From, To, Contact, Record-Route, Route,
// Refer-To), in both of its forms (RFC 3261 sections 20.10 and 25.1):
//
//     name-addr:  "Bob" <sip:bob@host:5070;transport=udp>;tag=1   URI inside the brackets
//     bare URI:   sip:bob@host;tag=1                              URI up to the first ";"
//
// In the second form every parameter after the URI belongs to the header, never to the
// URI. Views into the given text; nothing is copied, nothing throws.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace quorel {

struct THeaderAddress {
    std::string_view URI;     // without brackets or blanks around it
    std::string_view Params;  // the header's parameters from their first ";" on, or ""
};

// One entry of a header value (a value that lists several: the first of them). A "<"
// without its ">" takes the rest of the entry as the URI.
THeaderAddress ParseHeaderAddress(std::string_view Entry);

// The entries of a header value, split at the commas outside quoted strings and brackets,
// each without blanks at its ends.
std::vector<std::string_view> HeaderEntries(std::string_view Value);

// The value of parameter Name (compared without case) in Params (";tag=1;x"), "" for a
// parameter without value; none when it is absent.
std::optional<std::string_view> HeaderParam(std::string_view Params, std::string_view Name);

// The parts of a "sip:" or "sips:" URI that has a user (scheme compared without case).
struct TSipUriParts {
    std::string_view User;        // without a password
    std::string_view Server;      // host with port and URI parameters
    std::string_view ServerName;  // host alone
};
// None for another scheme or a URI without "@".
std::optional<TSipUriParts> SplitSipUri(std::string_view URI);

}  // namespace quorel
