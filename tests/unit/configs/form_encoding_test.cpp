/*
 * Checks that escaping and unescaping are inverse to each other, and that query strings parse into
 * sorted keys with lists of values and encode back.
 */
#include "util/form_encoding.hpp"

#include <gtest/gtest.h>

namespace quodex::form {
namespace {

TEST(FormEncoding, EscapeAndUnescape) {
    const struct {
        std::string raw;
        std::string escaped;
    } cases[] = {
        {"", ""},
        {"AZaz09-_.~", "AZaz09-_.~"},
        {"a b", "a+b"},
        {"a+b/c?d=e&f", "a%2Bb%2Fc%3Fd%3De%26f"},
        {"é\n\x7f", "%C3%A9%0A%7F"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QueryEscape(c.raw), c.escaped);
        EXPECT_EQ(QueryUnescape(c.escaped).value, c.raw);
    }
    // Both cases of hex digits are read, though QueryEscape writes capitals.
    EXPECT_EQ(QueryUnescape("%2f%2F").value, "//");
    for (std::string bad : {"%", "%4", "%zz", "a%g1"}) EXPECT_FALSE(QueryUnescape(bad).ok()) << bad;
}

TEST(FormEncoding, ParseAndEncode) {
    // The pair with the broken escape %q1 is dropped without failing the rest, "&&" adds nothing,
    // and b keeps its values in order of appearance.
    Values v = ParseQuery("b=2&a=1&b=3&flag&=empty-key&bad=%q1&&c=x+y");
    EXPECT_EQ(v,
              (Values{{"", {"empty-key"}}, {"a", {"1"}}, {"b", {"2", "3"}}, {"c", {"x y"}}, {"flag", {""}}}));
    EXPECT_EQ(Encode(v), "=empty-key&a=1&b=2&b=3&c=x+y&flag=");
    // A key without values writes nothing, unlike flag, which holds one empty value.
    EXPECT_EQ(Encode({{"k", {}}}), "");
}

}  // namespace
}  // namespace quodex::form
