// TSipAccounts: the engine's ordered, locked list of accounts. Lookups attribute received
// REGISTER responses and STUN answers (by Call-ID) and incoming requests (to the first
// account).
#pragma once

#include <string>

#include "sip/reflist.h"
#include "sip/sipints.h"

namespace quorel {

class TSipAccounts : public TRefList<ISipAccount> {
public:
    void AddAccount(const ISipAccountPtr& Account) { Add(Account); }
    void DelAccount(const ISipAccountPtr& Account) { Del(Account); }
    ISipAccountPtr GetAccount(int32_t Index) { return Get(Index); }
    // The first account whose Call-ID, or the STUN transaction ID taken from it, equals
    // CallID exactly.
    ISipAccountPtr FindAccount(const std::string& CallID);
    // The first account of the list, whatever User and Server hold; null when empty.
    ISipAccountPtr FindAccountByUser(const std::string& User, const std::string& Server);
};

}  // namespace quorel
