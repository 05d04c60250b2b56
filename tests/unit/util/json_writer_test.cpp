/*
 * Checks how strings are quoted as JSON and that object members come out in the order they were
 * added.
 */
#include "util/json_writer.hpp"

#include <gtest/gtest.h>

namespace quodex::json {
namespace {

TEST(JsonWriter, EscapesLikeTheClientsExpect) {
    struct Case {
        // A std::string and not a C string, because the NUL case passes a length of 5 to keep the
        // byte after it.
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", R"("plain")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"line\r\nnext\t", R"("line\r\nnext\t")"},
        {std::string("nul\0x", 5), R"("nul\u0000x")"},
        {"Alice <201> & co", R"("Alice \u003c201\u003e \u0026 co")"},
        {"고객", "\"고객\""},
        {"bad\xff" "byte", R"("bad\ufffdbyte")"},
        {"cut\xe2\x82", R"("cut\ufffd\ufffd")"},
        {"sep\xe2\x80\xa8", R"("sep\u2028")"},
    };
    for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

TEST(JsonWriter, ObjectKeepsInsertionOrder) {
    std::string out;
    ObjectWriter w(out);
    // Raw inserts its value unquoted, so null stays a JSON literal.
    w.String("Z", "1").String("A", "2").Raw("Calls", "null");
    w.Close();
    EXPECT_EQ(out, R"({"Z":"1","A":"2","Calls":null})");
}

}  // namespace
}  // namespace quodex::json
