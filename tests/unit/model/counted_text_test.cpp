// The texts of a segment count their real changes; the call list trusts the count to know
// whether a call's JSON is still current, so every way of writing must count exactly when the
// value changes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "activecalls/model/segment.hpp"

namespace quodex::model {
namespace {

// Both kinds of counted text: the plain one and the one most legs leave unset.
template <class Text>
class CountedTexts : public ::testing::Test {};
using TextKinds = ::testing::Types<CountedText, RareText>;
TYPED_TEST_SUITE(CountedTexts, TextKinds);

TYPED_TEST(CountedTexts, EveryWriteCountsWhenTheValueChanges) {
    using CountedText = TypeParam;
    struct Case {
        const char* name;
        std::function<void(CountedText&)> write;
        bool counts;
        const char* after;
    } cases[] = {
        {"a literal", [](CountedText& t) { t = "Ringing"; }, true, "Ringing"},
        {"the same literal", [](CountedText& t) { t = "Up"; }, false, "Up"},
        {"a view", [](CountedText& t) { t = std::string_view("Down"); }, true, "Down"},
        {"a string", [](CountedText& t) {
             const std::string s = "Busy";
             t = s;
         }, true, "Busy"},
        {"a moved string", [](CountedText& t) { t = std::string("Ring"); }, true, "Ring"},
        {"the same moved string", [](CountedText& t) { t = std::string("Up"); }, false, "Up"},
        {"another counted text", [](CountedText& t) { t = CountedText("Dialing"); }, true, "Dialing"},
        {"another counted text of the same value", [](CountedText& t) { t = CountedText("Up"); }, false, "Up"},
        {"cleared", [](CountedText& t) { t.clear(); }, true, ""},
        {"itself", [](CountedText& t) { t = t; }, false, "Up"},
        {"a text too long to be kept inside", [](CountedText& t) { t = "KivoWebPhone-0123456789abcdef"; }, true,
         "KivoWebPhone-0123456789abcdef"},
    };
    for (const char* start : {"Up", "KivoIPPhone-0123456789abcdef"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(start);
            CountedText t = start;
            if (std::string_view(start) != "Up") t = "Up";  // through the long text, held before
            std::uint32_t was = t.changes();
            c.write(t);
            EXPECT_EQ(t.changes() - was, c.counts ? 1u : 0u) << c.name;
            EXPECT_EQ(t.str(), c.after) << c.name;
        }
    }
    // Copies, short or long, own their text and keep the count they were made with.
    CountedText long_text = "Local/0170000201@from-internal-0000000a;2";
    long_text = "Local/0170000201@from-internal-0000000b;2";
    CountedText copy = long_text;
    CountedText moved = CountedText(long_text);
    long_text = "Local/0170000201@from-internal-0000000c;2";
    EXPECT_EQ(copy, "Local/0170000201@from-internal-0000000b;2");
    EXPECT_EQ(moved, "Local/0170000201@from-internal-0000000b;2");
    EXPECT_EQ(copy.changes(), 1u);
    EXPECT_EQ(long_text.changes(), 2u);
    CountedText empty;
    empty.clear();
    EXPECT_EQ(empty.changes(), 0u) << "clearing an empty text";
    EXPECT_EQ(empty, "");
    // A text set and cleared again keeps counting from where it was.
    empty = "Up";
    empty = "";
    EXPECT_EQ(empty.changes(), 2u);
    EXPECT_TRUE(empty.empty());
    CountedText copy_of_cleared = empty;
    EXPECT_EQ(copy_of_cleared.changes(), 2u);
    copy_of_cleared = "Up";
    EXPECT_EQ(empty.changes(), 2u) << "a copy has a text of its own";
}

TYPED_TEST(CountedTexts, ReadsAsTheText) {
    using CountedText = TypeParam;
    CountedText t = "Phone";
    EXPECT_TRUE(t == "Phone");
    EXPECT_TRUE(t == std::string("Phone"));
    EXPECT_FALSE(t == CountedText("phone"));
    std::string_view v = t;
    EXPECT_EQ(v, "Phone");
    EXPECT_EQ(t.str(), "Phone");
    EXPECT_EQ(t + "/1", "Phone/1");
    EXPECT_EQ("SIP/" + t, "SIP/Phone");
}

// A change of any text of the JSON form moves the segment's version, whatever the others do.
TEST(KivoSegmentTextVersion, MovesWithEachTextOfTheJsonForm) {
    const std::function<void(KivoSegment&, const char*)> writes[] = {
        [](KivoSegment& s, const char* v) { s.Extension = v; },
        [](KivoSegment& s, const char* v) { s.MeetmeRoom = v; },
        [](KivoSegment& s, const char* v) { s.MeetmeUserNum = v; },
        [](KivoSegment& s, const char* v) { s.Type = v; },
        [](KivoSegment& s, const char* v) { s.Trying = v; },
        [](KivoSegment& s, const char* v) { s.ReqID = v; },
        [](KivoSegment& s, const char* v) { s.State = v; },
    };
    KivoSegment seg;
    for (const auto& write : writes) {
        std::uint32_t was = seg.TextVersion();
        write(seg, "x");
        EXPECT_NE(seg.TextVersion(), was);
        was = seg.TextVersion();
        write(seg, "x");
        EXPECT_EQ(seg.TextVersion(), was) << "the same value again";
        write(seg, "");
        EXPECT_NE(seg.TextVersion(), was) << "cleared";
        write(seg, "x");
    }
    auto copy = seg.Copy();
    EXPECT_EQ(copy->MarshalJSON(), seg.MarshalJSON());
}

}  // namespace
}  // namespace quodex::model
