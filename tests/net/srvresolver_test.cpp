// The order in which service records are tried, and what the resolver does without a
// name server: addresses pass through, bad server lists are refused.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/error.h"
#include "net/srvresolver.h"

namespace quorel {
namespace {

std::vector<std::string> Targets(const std::vector<TSrvRecord>& Records)
{
    std::vector<std::string> names;
    for (const TSrvRecord& r : Records)
        names.push_back(r.Target);
    return names;
}

TEST(SrvOrder, LowerPriorityFirstWhateverTheWeights)
{
    std::mt19937 random(7);
    const std::vector<TSrvRecord> records{
        {"c", 5060, 30, 100}, {"a", 5060, 10, 0}, {"b", 5060, 20, 65535}, {"a2", 5060, 10, 0}};
    for (int i = 0; i < 50; ++i) {
        const auto ordered = Targets(OrderSrvRecords(records, random));
        ASSERT_EQ(ordered.size(), 4u);
        EXPECT_EQ(std::set<std::string>(ordered.begin(), ordered.begin() + 2), (std::set<std::string>{"a", "a2"}));
        EXPECT_EQ(ordered[2], "b");
        EXPECT_EQ(ordered[3], "c");
    }
}

// Within one priority a record comes first by the draw of a number from 0 to the total
// weight, inclusive: the first record whose running sum reaches it is taken. So the first
// in line also gets the draw of zero, a share of (weight + 1) / (total + 1), and a record of
// weight zero (always first in line) is chosen only on that draw.
TEST(SrvOrder, WeightsShareTheFirstPlace)
{
    struct TCase {
        std::vector<TSrvRecord> Records;
        std::map<std::string, double> FirstShare;
    };
    const TCase cases[] = {
        {{{"x", 1, 0, 90}, {"y", 1, 0, 10}}, {{"x", 91.0 / 101}, {"y", 10.0 / 101}}},
        {{{"x", 1, 0, 1}, {"y", 1, 0, 1}, {"z", 1, 0, 2}}, {{"x", 0.4}, {"y", 0.2}, {"z", 0.4}}},
        {{{"zero", 1, 0, 0}, {"w", 1, 0, 99}}, {{"zero", 0.01}, {"w", 0.99}}},
    };
    std::mt19937 random(12345);
    constexpr int kDraws = 20000;
    for (const TCase& c : cases) {
        std::map<std::string, int> first;
        for (int i = 0; i < kDraws; ++i) {
            const auto ordered = OrderSrvRecords(c.Records, random);
            ASSERT_EQ(ordered.size(), c.Records.size());
            ++first[ordered.front().Target];
        }
        for (const auto& [name, share] : c.FirstShare)
            EXPECT_NEAR(double(first[name]) / kDraws, share, 0.015) << name;
    }
}

TEST(SrvResolver, AddressesPassThroughAndBadServersAreRefused)
{
    // A name server nobody listens on: an address must not need it.
    TSrvResolver resolver(TResolverOptions{{"127.0.0.1:9"}, std::chrono::milliseconds(100), 1, 1});
    EXPECT_EQ(resolver.ResolveServer("192.0.2.7"), (std::vector<TSipTarget>{{"192.0.2.7", 5060}}));
    EXPECT_EQ(resolver.LookupAddresses("192.0.2.7"), std::vector<std::string>{"192.0.2.7"});
    EXPECT_TRUE(resolver.LookupSrv("192.0.2.7").empty());
    EXPECT_TRUE(resolver.ResolveServer("").empty());
    EXPECT_THROW(TSrvResolver(TResolverOptions{{"not an address"}}), Error);
}

}  // namespace
}  // namespace quorel
