// The account object and the account list.
#include <gtest/gtest.h>

#include <memory>

#include "sip/account.h"
#include "sip/accounts.h"
#include "sip/calls.h"

namespace quorel {
namespace {

std::shared_ptr<TAccount> MakeAccount(const std::string& Server = "127.0.0.1", const std::string& Proxy = "")
{
    return std::make_shared<TAccount>("", Server, "100", "secret", Proxy);
}

TEST(TAccount, StartsDisconnectedWithFreshIdentifiers)
{
    const auto a = MakeAccount();
    EXPECT_EQ(a->GetState(), rsDisconnected);
    EXPECT_EQ(a->GetExpires(), 3600);
    EXPECT_EQ(a->GetServerPort(), 5060);
    EXPECT_EQ(a->GetLocalSeqNum(), 1);
    EXPECT_EQ(a->GetLocalPort(), 0);
    const std::string id = a->GetCallID();
    // The Call-ID is 32 upper-case hex digits. Its STUN transaction ID is the 16 of them that
    // start at position 15.
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(StunTransactionID(id), id.substr(15, 16));
    EXPECT_EQ(a->GetTag().size(), 9u);
    EXPECT_EQ(a->GetBranch().rfind("z9hG4bK", 0), 0u);
    // Two accounts made one after the other must still get different Call-IDs.
    EXPECT_NE(a->GetCallID(), MakeAccount()->GetCallID());
}

TEST(TAccount, ServerAddressIsTheProxyWhenOneIsSet)
{
    EXPECT_EQ(MakeAccount("127.0.0.1")->GetServerIP(), "127.0.0.1");
    // With a proxy set, requests are addressed to the proxy and not to the server.
    EXPECT_EQ(MakeAccount("127.0.0.1", "127.0.0.2")->GetServerIP(), "127.0.0.2");
    // A name that cannot be resolved comes back exactly as written, not as an empty text.
    EXPECT_EQ(MakeAccount("no-such-host.invalid")->GetServerIP(), "no-such-host.invalid");
    EXPECT_FALSE(MakeAccount()->GetLocalIP().empty());
}

TEST(TAccount, ContactFollowsTheMappedAddress)
{
    const auto a = MakeAccount();
    a->SetLocalIP("192.168.1.5");
    a->SetLocalPort(5075);
    EXPECT_EQ(a->GetContact(), "sip:100@192.168.1.5:5075");
    // A mapped address replaces the local one in the contact but keeps the local port. Setting it
    // back to empty restores the local address.
    a->SetMappedLocalIP("203.0.113.7");
    EXPECT_EQ(a->GetContact(), "sip:100@203.0.113.7:5075");
    EXPECT_EQ(a->GetMappedLocalIP(), "203.0.113.7");
    a->SetMappedLocalIP("");
    EXPECT_EQ(a->GetContact(), "sip:100@192.168.1.5:5075");
}

TEST(TAccount, DisplayNameIsQuotedWithOneBlank)
{
    const auto a = MakeAccount();
    EXPECT_EQ(a->GetDisplayName(), "");
    a->SetName("Bob");
    // The name is quoted and followed by one blank, so it can stand directly before a URI.
    EXPECT_EQ(a->GetDisplayName(), "\"Bob\" ");
}

TEST(TSipAccounts, FindsByCallIDOrStunTransactionID)
{
    TSipAccounts list;
    const auto a = MakeAccount();
    const auto b = MakeAccount();
    list.AddAccount(a);
    list.AddAccount(b);
    const std::string id = b->GetCallID();
    EXPECT_EQ(list.FindAccount(id), b);
    // The STUN transaction ID alone finds the account, which is how a STUN answer is matched to
    // its account.
    EXPECT_EQ(list.FindAccount(id.substr(15, 16)), b);
    // The match is on the exact slice starting at position 15, not on any 16 digits of the
    // Call-ID.
    EXPECT_EQ(list.FindAccount(id.substr(16, 16)), nullptr);  // one position later
    EXPECT_EQ(list.FindAccount(""), nullptr);
    // With accounts listed, this user and host give back the first account added.
    EXPECT_EQ(list.FindAccountByUser("anyone", "anywhere"), a);
}

TEST(TSipAccounts, DelAndClearReleaseOnlyTheListsReference)
{
    TSipAccounts list;
    const auto kept = MakeAccount();
    std::weak_ptr<ISipAccount> dropped;
    {
        auto only = MakeAccount();
        dropped = only;
        list.AddAccount(kept);
        list.AddAccount(only);
    }
    // A different object with the same settings is not a listed account, so the count stays 2.
    list.DelAccount(MakeAccount());  // not listed: nothing changes
    EXPECT_EQ(list.Count(), 2);
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
    // After Clear only the list held the second account, so it is destroyed. Clear leaves the
    // count at 0 and the kept account with one owner.
    EXPECT_TRUE(dropped.expired());
    EXPECT_EQ(kept.use_count(), 1);
    EXPECT_EQ(list.FindAccountByUser("", ""), nullptr);
    EXPECT_EQ(list.GetAccount(0), nullptr);
}

}  // namespace
}  // namespace quorel
