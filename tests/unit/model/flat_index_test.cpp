#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <type_traits>
#include <vector>

#include "activecalls/model/flat_multi_index.hpp"

namespace quodex::model {
namespace {

template <class Key, class Value>
std::vector<Value> Under(const FlatMultiIndex<Key, Value>& index, std::type_identity_t<Key> key) {
    std::vector<Value> out;
    index.ForEach(key, [&](Value v) { out.push_back(v); });
    std::sort(out.begin(), out.end());
    return out;
}

// Random additions and removals, with few keys (long runs of one key and of neighbours in the
// table, runs that wrap around its end) and through several growths: after every step each key
// lists exactly what a plain multimap holds under it. Values run from both ends of their range:
// 0 and the largest value below the free mark are entries like any other.
TEST(FlatMultiIndexTest, HoldsWhatAPlainMultimapHolds) {
    FlatMultiIndex<std::uint32_t, std::uint32_t> index;
    std::multimap<std::uint32_t, std::uint32_t> plain;
    unsigned seed = 11;
    auto next = [&seed](unsigned n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    auto value_of = [](std::uint32_t n) { return n % 2 ? n : UINT32_MAX - 1 - n; };
    std::uint32_t count = 0;
    for (int step = 0; step < 4000; ++step) {
        const std::uint32_t key = next(step < 2000 ? 40 : 7) * 1000003u;
        if (next(3) != 0 || plain.empty()) {
            index.Add(key, value_of(count));
            plain.emplace(key, value_of(count++));
        } else {
            // An entry that is there, or one whose key or value is not.
            auto it = std::next(plain.begin(), static_cast<long>(next(static_cast<unsigned>(plain.size()))));
            const std::uint32_t k = next(8) == 0 ? key : it->first;
            const std::uint32_t v = next(8) == 0 ? value_of(count + 1) : it->second;
            index.Erase(k, v);
            for (auto [from, to] = plain.equal_range(k); from != to; ++from) {
                if (from->second == v) {
                    plain.erase(from);
                    break;
                }
            }
        }
        ASSERT_EQ(index.size(), plain.size()) << "step " << step;
        for (std::uint32_t k = 0; k < 40; ++k) {
            std::vector<std::uint32_t> want;
            for (auto [from, to] = plain.equal_range(k * 1000003u); from != to; ++from) want.push_back(from->second);
            std::sort(want.begin(), want.end());
            ASSERT_EQ(Under(index, k * 1000003u), want) << "step " << step << " key " << k;
        }
    }
    index.clear();
    EXPECT_TRUE(index.empty());
    EXPECT_TRUE(Under(index, std::uint32_t{0}).empty());
    // A cleared index takes entries again.
    index.Add(5, 0);
    index.Add(5, UINT32_MAX - 1);
    EXPECT_EQ(Under(index, 5u), (std::vector<std::uint32_t>{0, UINT32_MAX - 1}));

    // AddOnce adds an entry that is not there, under a known key or a new one, and only then.
    index.AddOnce(5, 0);
    index.AddOnce(5, 7);
    index.AddOnce(6, 0);
    index.AddOnce(6, 0);
    EXPECT_EQ(Under(index, 5u), (std::vector<std::uint32_t>{0, 7, UINT32_MAX - 1}));
    EXPECT_EQ(Under(index, 6u), std::vector<std::uint32_t>{0});
    index.Erase(6, 0);
    EXPECT_TRUE(Under(index, 6u).empty()) << "one erase removes what AddOnce added twice";
}

TEST(FlatMultiIndexTest, AddressesAsKeys) {
    int records[3] = {};
    FlatMultiIndex<const int*, const int*> index;
    EXPECT_TRUE(Under(index, &records[0]).empty());
    index.Add(&records[0], &records[1]);
    index.Add(&records[0], &records[2]);
    index.Add(&records[1], &records[1]);
    index.Erase(&records[0], &records[0]);  // absent: nothing happens
    EXPECT_EQ(index.size(), 3u);
    index.Erase(&records[0], &records[1]);
    EXPECT_EQ(Under(index, &records[0]), std::vector<const int*>{&records[2]});
    EXPECT_EQ(Under(index, &records[1]), std::vector<const int*>{&records[1]});
    EXPECT_TRUE(Under(index, &records[2]).empty());
}

}  // namespace
}  // namespace quodex::model
