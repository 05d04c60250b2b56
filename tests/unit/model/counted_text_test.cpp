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
    };
    for (const auto& c : cases) {
        CountedText t = "Up";
        std::uint32_t was = t.changes();
        c.write(t);
        EXPECT_EQ(t.changes() - was, c.counts ? 1u : 0u) << c.name;
        EXPECT_EQ(t.str(), c.after) << c.name;
    }
    CountedText empty;
    empty.clear();
    EXPECT_EQ(empty.changes(), 0u) << "clearing an empty text";
}

TEST(CountedText, ReadsAsTheText) {
    CountedText t = "Phone";
    EXPECT_TRUE(t == "Phone");
    EXPECT_TRUE(t == std::string("Phone"));
    EXPECT_FALSE(t == CountedText("phone"));
    const std::string& s = t;
    std::string_view v = t;
    EXPECT_EQ(s, "Phone");
    EXPECT_EQ(v, "Phone");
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
