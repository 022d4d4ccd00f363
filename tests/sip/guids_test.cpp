// Shapes and randomness of the generated Call-IDs, tags and branches.
#include "sip/guids.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quorel {
namespace {

// Only the characters are checked: an empty string passes, so every caller checks the length on
// its own.
bool IsUpperHex(const std::string& s)
{
    return s.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

TEST(Guids, CallIdIsVersion4UuidInUpperHex)
{
    std::set<char> variants;
    // Two hundred draws make it very unlikely that one of the four variant digits goes unseen,
    // provided the two low bits of that digit really are random: the chance of missing a given one
    // is (3/4)^200.
    for (int i = 0; i < 200; ++i) {
        std::string id = NewCallID();
        ASSERT_EQ(id.size(), 32u) << id;
        ASSERT_TRUE(IsUpperHex(id)) << id;
        // In the 32-digit form without hyphens, index 12 is the UUID version digit and index 16
        // holds the variant bits. A top bit pair of 10 allows only 8, 9, A or B there.
        EXPECT_EQ(id[12], '4') << id;
        EXPECT_NE(std::string("89AB").find(id[16]), std::string::npos) << id;
        variants.insert(id[16]);
    }
    // All four variant digits turn up: the low bits of that byte stay random.
    EXPECT_EQ(variants.size(), 4u);
}

TEST(Guids, TagAndBranchShapes)
{
    struct Shape {
        const char* name;
        std::function<std::string()> make;
        std::string prefix;
        size_t digits;
    };
    const std::vector<Shape> shapes = {
        {"NewCallID", NewCallID, "", 32},
        {"NewTag", NewTag, "", 9},
        {"NewBranch", NewBranch, "z9hG4bK", 10},
    };
    for (const Shape& s : shapes) {
        SCOPED_TRACE(s.name);
        std::set<std::string> seen;
        for (int i = 0; i < 1000; ++i) {
            std::string v = s.make();
            ASSERT_EQ(v.size(), s.prefix.size() + s.digits) << v;
            // With an empty prefix, compare(0, 0, "") is always 0, so for Call-IDs and tags this
            // check passes trivially.
            ASSERT_EQ(v.compare(0, s.prefix.size(), s.prefix), 0) << v;
            ASSERT_TRUE(IsUpperHex(v.substr(s.prefix.size()))) << v;
            seen.insert(v);
        }
        // Every value went into a set, so any repeat among the 1000 leaves it smaller.
        EXPECT_EQ(seen.size(), 1000u) << "repeated values";
    }
}

TEST(Guids, DistinctAcrossThreads)
{
    constexpr int kThreads = 4, kEach = 2000;
    std::vector<std::vector<std::string>> out(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&out, t] {
            for (int i = 0; i < kEach; ++i)
                out[t].push_back(NewCallID());
        });
    for (auto& th : threads)
        th.join();
    std::set<std::string> all;
    for (const auto& v : out)
        all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), size_t{kThreads * kEach});
}

}  // namespace
}  // namespace quorel
