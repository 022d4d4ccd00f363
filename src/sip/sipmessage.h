// One received SIP datagram parsed into a flat record of texts.
//
// The parser is line-oriented and shallow: it recognises a fixed list of line
// prefixes (headers, SDP lines, the dtmf-relay "Signal=" line) and cuts a few
// substrings out of each by position searches; the headers that name an address
// (From, To, Contact, Record-Route) are read in both of their forms. It does not unfold headers or
// check the grammar, and the same rules run over the body lines too. The
// engine dispatches on these fields and the builders echo Via, FromAddr,
// ToAddr, RecordRoute, CallID, CSeq and Method verbatim into replies, so the
// exact shape of every field is part of the contract.
//
// Texts hold one byte per character (8-bit, as on the wire). Parsing happens
// entirely in the constructor, never throws on content and never reads past
// the given bytes; afterwards the message does not change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorel {

class TSipMessage {
public:
    // Parses the datagram. Any bytes are accepted.
    explicit TSipMessage(std::string_view AText);

    TSipMessage(const TSipMessage&) = default;
    TSipMessage& operator=(const TSipMessage&) = default;
    TSipMessage(TSipMessage&&) noexcept = default;
    TSipMessage& operator=(TSipMessage&&) noexcept = default;

    // Audio payload types offered on "m=audio" lines, in order, without 101.
    int32_t GetRtpMapCount() const;
    // Entry Index (0-based); an index outside the list throws Error.
    int32_t GetRtpMap(int32_t Index) const;

    // Record-Route entries in the order received (0 without Record-Route).
    int32_t RouteSetCount() const;
    // Entry Index (0-based); empty text without Record-Route, Error for an
    // index outside an existing set.
    std::string GetRouteSet(int32_t Index) const;

    std::string Signal;          // "Signal=" value of a dtmf-relay body
    std::string Sdp;             // body: everything after the first CR LF CR LF
    std::string CallID;          // Call-ID value
    std::string Text;            // the whole datagram as received
    std::string ViaAddress;      // host of the topmost Via
    std::string RequestURI;      // Request-URI; empty for a response
    std::string InviteUser;      // user part of an INVITE/MESSAGE Request-URI
    std::string ToURI;           // URI of To, in either form (see headeraddress.h)
    std::string FromURI;         // URI of From, in either form
    std::string ViaPort;         // port of the topmost Via, "5060" by default
    std::string RPort;           // digits of the first "rport=" among the Vias
    std::string Nonce;           // challenge nonce
    std::string Res;             // three-character status code of a response
    std::string Realm;           // challenge realm
    std::string Opaque;          // challenge opaque
    std::string Qop;             // challenge qop ("auth,auth-int" -> "auth-int")
    std::string Method;          // method word of CSeq
    std::string FromAddr;        // whole From line, name included, no CR LF
    std::string ToAddr;          // whole To line, name included, no CR LF
    std::string Via;             // every Via line, each followed by CR LF
    std::string Contact;         // URI of the first Contact, its own parameters kept
    std::string CSeq;            // CSeq number as text
    std::string FromTag;         // tag parameter of From
    std::string ToTag;           // tag parameter of To
    std::string RtpAddress;      // address of the SDP "c=" line
    std::string RtpPort;         // port of the SDP "m=audio" line
    std::string ContactServer;   // host of Contact
    std::string ContactPort;     // port of Contact
    std::string ToUser;          // user of the To URI
    std::string ToServer;        // host of the To URI with port and URI parameters
    std::string ToServerName;    // host of the To URI alone
    std::string FromServerName;  // host of the From URI alone
    std::string FromUser;        // user of the From URI
    std::string FromServer;      // host of the From URI with port and URI parameters
    std::string RecordRoute;     // "Record-Route: <entry>" CR LF per route entry

private:
    friend struct TSipMessageParser;

    std::vector<int32_t> FRtpMaps;
    std::optional<std::vector<std::string>> FRouteSet;
};

}  // namespace quorel
