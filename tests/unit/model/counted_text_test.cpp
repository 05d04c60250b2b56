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

TEST(CountedText, EveryWriteCountsWhenTheValueChanges) {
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
}

TEST(CountedText, ReadsAsTheText) {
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
    CountedText KivoSegment::*texts[] = {&KivoSegment::Extension, &KivoSegment::MeetmeRoom,
                                         &KivoSegment::MeetmeUserNum, &KivoSegment::Type,
                                         &KivoSegment::Trying, &KivoSegment::ReqID, &KivoSegment::State};
    KivoSegment seg;
    for (auto text : texts) {
        std::uint32_t was = seg.TextVersion();
        seg.*text = "x";
        EXPECT_NE(seg.TextVersion(), was);
        was = seg.TextVersion();
        seg.*text = "x";
        EXPECT_EQ(seg.TextVersion(), was) << "the same value again";
    }
    auto copy = seg.Copy();
    EXPECT_EQ(copy->MarshalJSON(), seg.MarshalJSON());
}

}  // namespace
}  // namespace quodex::model
