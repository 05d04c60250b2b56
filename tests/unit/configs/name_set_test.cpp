#include "configs/name_set.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace quodex::configs {
namespace {

// Every question against a plain set: names of every length around the inline limit, names that
// differ only in their last byte or only in length, the empty name, bytes that are zero, and sets
// large enough to wrap their probes around the table.
TEST(NameSet, AnswersAsAPlainSet) {
    std::vector<std::string> pool = {"", "1", "12", "201", "2010", "1000", "1001", "0001", "general"};
    for (std::size_t n : {7u, 8u, 15u, 16u, 22u, 23u, 24u, 40u}) {
        pool.push_back(std::string(n, '7'));
        pool.push_back(std::string(n - 1, '7') + "8");
    }
    pool.push_back(std::string("12\0", 3));
    pool.push_back(std::string("12\0\0", 4));
    for (int i = 0; i < 3000; ++i) pool.push_back(std::to_string(1000 + 7 * i));

    const std::vector<std::vector<std::size_t>> members = {
        {},                                        // nothing at all
        {3},                                       // one short name
        {0},                                       // only the empty name
        {1, 2, 5, 6, 7, 8},                        // short names only
        {9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22},  // up to the limit and one past
        {23, 24, 26},                              // long ones, and one with zero bytes
    };
    auto check = [&](const std::vector<std::string>& in) {
        std::vector<std::string_view> views(in.begin(), in.end());
        NameSet set(views);
        std::set<std::string> plain(in.begin(), in.end());
        for (const std::string& q : pool) EXPECT_EQ(set.Contains(q), plain.count(q) == 1) << "[" << q << "] " << q.size();
    };
    for (const auto& m : members) {
        std::vector<std::string> in;
        for (std::size_t i : m) in.push_back(pool[i]);
        check(in);
    }
    // Many names, each given twice; every other one of the generated numbers left out.
    std::vector<std::string> many;
    for (std::size_t i = 0; i < pool.size(); i += 2) many.push_back(pool[i]);
    for (std::size_t i = 0; i < pool.size(); i += 4) many.push_back(pool[i]);
    check(many);
}

}  // namespace
}  // namespace quodex::configs
