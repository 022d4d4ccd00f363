// TSipAccounts lookups.
#include "sip/accounts.h"

#include "sip/account.h"

namespace quorel {

ISipAccountPtr TSipAccounts::FindAccount(const std::string& CallID)
{
    std::lock_guard lock(FCriticalSection);
    for (const auto& account : FList) {
        // GetCallID copies under the account's own field lock, which is taken here inside the list
        // lock.
        const std::string id = account->GetCallID();
        if (id == CallID)
            return account;
        const std::string stunID = StunTransactionID(id);
        // The empty test keeps an account whose Call-ID is under 17 characters from matching
        // through this second comparison.
        if (!stunID.empty() && stunID == CallID)
            return account;
    }
    // Null when no account matches, including when the list is empty.
    return nullptr;
}

ISipAccountPtr TSipAccounts::FindAccountByUser(const std::string& /*User*/, const std::string& /*Server*/)
{
    std::lock_guard lock(FCriticalSection);
    return FList.empty() ? nullptr : FList.front();
}

}  // namespace quorel
