#include "activecalls/model/packed_value.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quodex::model {
namespace {

// Texts on both sides of the inline limit, the empty text and bytes that are not text.
const std::string kTexts[] = {
    "",
    "a",
    std::string(PackedValue::kInlineText, 'i'),
    std::string(PackedValue::kInlineText + 1, 'h'),
    "Local/0170000201@from-internal-0000000a;2",
    std::string("nul\0inside", 10),
};

TEST(PackedValue, TextsOfEveryLengthReadBackAsStored) {
    for (const std::string& t : kTexts) {
        SCOPED_TRACE(t.size());
        PackedValue v = PackedValue::Text(t);
        EXPECT_EQ(v.kind(), PackedValue::Kind::kText);
        EXPECT_TRUE(v.is_text());
        EXPECT_EQ(v.text(), t);
        v.Free();
        EXPECT_EQ(v.text(), "");
    }
}

TEST(PackedValue, IntegersAndTimesAreNoText) {
    const auto when = PackedValue::TimePoint(PackedValue::TimePoint::duration(1'765'792'800'123'456'789LL));
    PackedValue n = PackedValue::Int(-42);
    PackedValue t = PackedValue::Time(when);
    EXPECT_EQ(n.kind(), PackedValue::Kind::kInt);
    EXPECT_EQ(n.integer(), -42);
    EXPECT_EQ(t.kind(), PackedValue::Kind::kTime);
    EXPECT_EQ(t.time(), when);
    EXPECT_FALSE(n.is_text());
    EXPECT_EQ(n.text(), "");
    EXPECT_EQ(t.text(), "");
    n.Increment();
    EXPECT_EQ(n.integer(), -41);
    // The same bytes under another kind are another value.
    EXPECT_FALSE(SameValue(PackedValue::Int(5), PackedValue::Time(PackedValue::TimePoint(PackedValue::TimePoint::duration(5)))));
    EXPECT_FALSE(SameValue(PackedValue::Int(0), PackedValue::Text("")));
    EXPECT_TRUE(SameValue(PackedValue::Int(7), PackedValue::Int(7)));
}

// Every change from one text to another, each length to each length, including a text taken from
// the value itself; the spare bytes stay the holder's.
TEST(PackedValue, AssignTextFromAnyLengthToAnyLength) {
    for (const std::string& from : kTexts) {
        for (const std::string& to : kTexts) {
            SCOPED_TRACE(std::to_string(from.size()) + " -> " + std::to_string(to.size()));
            PackedValue v = PackedValue::Text(from);
            v.extra = 77;
            v.AssignText(to);
            EXPECT_EQ(v.text(), to);
            EXPECT_EQ(v.extra, 77u);
            // Part of itself: the tail of its own text.
            const std::string_view own = v.text();
            const std::string expected(own.substr(own.size() / 2));
            v.AssignText(own.substr(own.size() / 2));
            EXPECT_EQ(v.text(), expected);
            v.Free();
        }
    }
    PackedValue n = PackedValue::Int(3);
    n.AssignText("now text");
    EXPECT_EQ(n.text(), "now text");
    n.Free();
}

TEST(PackedValue, ACloneOwnsItsTextAndTakeValueReleasesTheOld) {
    const std::string long_text(40, 'x');
    PackedValue a = PackedValue::Text(long_text);
    a.extra = 9;
    PackedValue b = a.Clone();
    EXPECT_EQ(b.extra, 9u);
    a.AssignText(std::string(40, 'y'));  // the same block, rewritten in place
    EXPECT_EQ(b.text(), long_text);
    a.Free();
    EXPECT_EQ(b.text(), long_text);

    b.extra = 4;
    b.TakeValue(PackedValue::Text(std::string(30, 'z')));
    EXPECT_EQ(b.text(), std::string(30, 'z'));
    EXPECT_EQ(b.extra, 4u);
    b.TakeValue(PackedValue::Int(1));
    EXPECT_EQ(b.integer(), 1);
    b.Free();  // the sanitizer stages find a block lost or released twice on the way
}

}  // namespace
}  // namespace quodex::model
