// Text of the requests that belong to an account rather than to a call: REGISTER to
// register and refresh, REGISTER to un-register, and MESSAGE, each without and with
// digest credentials. Each builder is a fixed concatenation in wire order; it checks
// nothing and keeps nothing. The engine sets a fresh sequence number (and, for REGISTER,
// a fresh branch) in the account before calling.
#pragma once

#include <string>

#include "sip/sipints.h"

namespace quorel {

class TSipMessage;

inline constexpr const char* kUserAgent = "Kelmar 2.99";
inline constexpr const char* kAllowLine = "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, INFO, MESSAGE\r\n";
inline constexpr const char* kMaxForwardsLine = "Max-Forwards: 70\r\n";

// Where a Via asks for rport (that the answer go back to the port it came from): each
// request keeps the form it has always been sent with.
enum TViaRPort { vrBeforeBranch, vrAfterBranch, vrNone };

// The Via line, CR LF included, of a request the account sends over UDP from its local
// address with this branch.
std::string ViaLine(ISipAccount& Account, const std::string& Branch, TViaRPort RPort);

std::string BuildRegisterRequest(ISipAccount& Account);
// The un-REGISTERs remove the account's own Contact, or with usAllBindings as the
// account's un-register scope every binding of its user ("Contact: *").
std::string BuildUnregisterRequest(ISipAccount& Account);
// May store a fresh client nonce as the account's opaque value (qop set, none held).
std::string BuildAuthRegisterRequest(ISipAccount& Account);
std::string BuildAuthUnregisterRequest(ISipAccount& Account);

std::string BuildMessageRequest(ISipAccount& Account, const std::string& User, const std::string& Text);
// The retry of a MESSAGE after its 401 or 407 (Challenge), with credentials.
std::string BuildAuthMessageRequest(const TSipMessage& Challenge, ISipAccount& Account, const std::string& User);

// Body of a MESSAGE: Text with one final CR LF removed.
std::string MessageBody(const std::string& Text);

}  // namespace quorel
