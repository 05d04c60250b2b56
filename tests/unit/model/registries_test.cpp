/*
 * Checks two lists of pending requests, call switches and quick dials, through their own methods.
 * A lookup gives back a value, an error and a position; that position is what Delete takes, and -1
 * marks a miss. An Error converts to true when something failed, which is why success is written
 * as ASSERT_FALSE. One test runs several threads against shared registries. The typed tests put
 * both registries behind small adapters with a clock moved by hand, so that the limits on number
 * and age are checked without waiting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "activecalls/model/call_switch.hpp"
#include "activecalls/model/quick_dial.hpp"

namespace quodex::model {
namespace {

TEST(CallSwitchsTest, FindTakesTheFirstAndFindViaTheLastMatch) {
    KivoCallSwitchs reg;
    ASSERT_FALSE(reg.New("c1", "MobileDial", "201"));
    ASSERT_FALSE(reg.New("c2", "MobileDial", "201"));
    ASSERT_FALSE(reg.New("c3", "MobileDial", "202"));

    // c1 and c2 agree in Via and extension, at positions 0 and 1. FindVia answers with position 1,
    // the later of the two, and passes over c3 because its extension is 202.
    auto last = reg.FindVia("MobileDial", "201");
    // The record lists its fields as ReqID, Extension, Via, while New takes the Via before the
    // extension.
    EXPECT_EQ(last.value, (KivoCallSwitch{"c2", "201", "MobileDial"}));
    EXPECT_EQ(last.index, 1);

    // With the request id given as well only c1 fits, so position 0 comes back although c2 has the
    // same Via and extension.
    auto first = reg.Find("c1", "MobileDial", "201");
    EXPECT_EQ(first.value.ReqID, "c1");
    EXPECT_EQ(first.index, 0);
}

TEST(CallSwitchsTest, LookupFailures) {
    KivoCallSwitchs reg;
    ASSERT_FALSE(reg.New("c1", "WebPhone", "201"));
    struct Case {
        // Each row differs from the stored entry in one field: the extension, the case of the Via,
        // the case of the request id. All three fields must match exactly.
        const char *req, *via, *ext;
    } misses[] = {{"c1", "WebPhone", "202"}, {"c1", "webphone", "201"}, {"C1", "WebPhone", "201"}};
    for (const auto& m : misses) {
        auto r = reg.Find(m.req, m.via, m.ext);
        // The text names the Via and the request id only, even in the first row, where the
        // extension is what differs.
        EXPECT_EQ(r.err.text(),
                  std::string("(Find) could not find any ") + m.via + " CallSwitch with ReqID = " + m.req);
        EXPECT_EQ(r.index, -1);
    }
    auto via = reg.FindVia("Mobile", "201");
    EXPECT_EQ(via.err.text(), "(FindVia) could not find any Mobile CallSwitch with Extension = 201");
    EXPECT_EQ(via.index, -1);
}

TEST(CallSwitchsTest, NewRefusesAnIdenticalEntry) {
    KivoCallSwitchs reg;
    ASSERT_FALSE(reg.New("c1", "MobileIax", "201"));
    EXPECT_EQ(reg.New("c1", "MobileIax", "201").text(),
              "(New) MobileIax CallSwitchs is old, ReqID = c1, Extension = 201");
    ASSERT_FALSE(reg.New("c1", "WebPhone", "201"));  // another Via is another request
    // The refused entry left no trace, and the others stay in the order they were added.
    EXPECT_EQ(reg.Entries(),
              (std::vector<KivoCallSwitch>{{"c1", "201", "MobileIax"}, {"c1", "201", "WebPhone"}}));
}

TEST(CallSwitchsTest, DeleteByPosition) {
    KivoCallSwitchs reg;
    ASSERT_FALSE(reg.New("c1", "Mobile", "201"));
    ASSERT_FALSE(reg.New("c2", "Mobile", "201"));
    ASSERT_FALSE(reg.New("c3", "Mobile", "201"));
    // With three entries the positions 0 to 2 are valid. Position 3, equal to the size, is already
    // refused, and neither refusal changes the list.
    EXPECT_EQ(reg.Delete(-1).text(), "(Delete) key index shouldn't be less than zero.");
    EXPECT_EQ(reg.Delete(3).text(), "(Delete) key index shouldn't be bigger than total CallSwitchs.");
    EXPECT_EQ(reg.Entries().size(), 3u);
    // Removing position 1 moves c3 from 2 to 1, so a position from Find holds only until the next
    // removal.
    ASSERT_FALSE(reg.Delete(reg.Find("c2", "Mobile", "201").index));
    auto left = reg.Entries();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].ReqID, "c1");
    EXPECT_EQ(left[1].ReqID, "c3");
}

TEST(QuickDialsTest, FindAndFindDoubleClick) {
    KivoQuickDials reg;
    ASSERT_FALSE(reg.New("q1", "201", "Phone", "0612345678"));
    ASSERT_FALSE(reg.New("q2", "201", "Mobile", "0698765432"));

    auto found = reg.Find("q2", "201");
    EXPECT_EQ(found.value, (KivoQuickDial{"q2", "201", "Mobile", "0698765432", nullptr}));
    EXPECT_EQ(found.index, 1);
    auto miss = reg.Find("q2", "202");
    EXPECT_EQ(miss.err.text(), "(Find) could not find any QuickDial with ReqID = q2");
    EXPECT_EQ(miss.index, -1);

    // A double click is recognised by the dialled number and the extension, without a request id,
    // since a second click may bring a new one.
    EXPECT_EQ(reg.FindDoubleClick("0612345678", "201").value.ReqID, "q1");
    auto other_user = reg.FindDoubleClick("0612345678", "202");
    // The text starts with "(Find)" here too, although FindDoubleClick made it; only the
    // "DialString" part tells the two apart.
    EXPECT_EQ(other_user.err.text(), "(Find) could not find any QuickDial with DialString = 0612345678");
    EXPECT_EQ(other_user.index, -1);
}

TEST(QuickDialsTest, NewChecksRequestIdAndExtensionTogether) {
    KivoQuickDials reg;
    ASSERT_FALSE(reg.New("q1", "201", "Phone", "0612345678"));
    EXPECT_FALSE(reg.New("q1", "202", "Phone", "0612345678"));
    // Via and number differ from the stored dial, yet the same id and extension are enough to
    // refuse it. The stored entry keeps its Via "Phone".
    EXPECT_EQ(reg.New("q1", "201", "WebPhone", "0700").text(),
              "(New) QuickDial is old, ReqID = q1, Extension = 201");
    auto entries = reg.Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].Via, "Phone");
    EXPECT_EQ(entries[1].Extension, "202");
}

TEST(QuickDialsTest, DeleteByPosition) {
    KivoQuickDials reg;
    ASSERT_FALSE(reg.New("q1", "201", "Phone", "1"));
    // A missed lookup gives -1, which Delete refuses, so passing the position straight on removes
    // nothing by mistake.
    EXPECT_EQ(reg.Delete(reg.Find("q9", "201").index).text(),
              "(Delete) key index shouldn't be less than zero.");
    EXPECT_EQ(reg.Delete(1).text(), "(Delete) key index shouldn't be bigger than total QuickDials.");
    ASSERT_EQ(reg.Entries().size(), 1u);
    ASSERT_FALSE(reg.Delete(0));
    EXPECT_TRUE(reg.Entries().empty());
}

// Double clicks arrive on different connections at once: exactly one New of the same request wins.
TEST(RegistriesTest, ConcurrentNewOfOneRequestAddsItOnce) {
    // All 200 requests are for extension 201, so the limit must exceed 200; otherwise New would
    // also fail for lack of room and the number of wins would mean nothing.
    const RequestLimits roomy{.per_extension = 1000};
    KivoCallSwitchs switches{roomy};
    KivoQuickDials dials{roomy};
    std::atomic<int> switch_wins{0}, dial_wins{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            // Eight threads try the same 200 ids, 1600 calls of New for each registry, of which
            // 200 may succeed. The lookups run in between to read the lists while they change.
            for (int i = 0; i < 200; ++i) {
                std::string id = "r" + std::to_string(i);
                if (!switches.New(id, "MobileIax", "201")) ++switch_wins;
                if (!dials.New(id, "201", "Phone", "0612")) ++dial_wins;
                (void)switches.FindVia("MobileIax", "201");
                (void)dials.FindDoubleClick("0612", "201");
            }
        });
    }
    // The threads hold references to the registries and counters, so they must end before the
    // results are read and before these locals go away.
    for (auto& th : threads) th.join();
    EXPECT_EQ(switch_wins.load(), 200);
    EXPECT_EQ(dial_wins.load(), 200);
    EXPECT_EQ(switches.Entries().size(), 200u);
    EXPECT_EQ(dials.Entries().size(), 200u);
}

// Both registries under one interface, so that each limit is tested once for both.
struct SwitchRegistry {
    KivoCallSwitchs reg;
    explicit SwitchRegistry(RequestLimits limits) : reg(std::move(limits)) {}
    Error New(const std::string& id, const std::string& ext) { return reg.New(id, "Mobile", ext); }
    std::vector<std::string> Ids() const {
        std::vector<std::string> out;
        for (const auto& e : reg.Entries()) out.push_back(e.ReqID);
        return out;
    }
    // The 201 and the 3 must agree with the extension the tests fill up and with per_extension in
    // the fixture below.
    static constexpr const char* kFull = "(CheckRoom) extension 201 has 3 pending CallSwitchs already";
};
struct DialRegistry {
    KivoQuickDials reg;
    explicit DialRegistry(RequestLimits limits) : reg(std::move(limits)) {}
    // The number is made from the id, so "4" dials "04" and no two ids share a number.
    Error New(const std::string& id, const std::string& ext) { return reg.New(id, ext, "Phone", "0" + id); }
    std::vector<std::string> Ids() const {
        std::vector<std::string> out;
        for (const auto& e : reg.Entries()) out.push_back(e.ReqID);
        return out;
    }
    static constexpr const char* kFull = "(CheckRoom) extension 201 has 3 pending QuickDials already";
};

template <class R>
class RequestLimitsTest : public ::testing::Test {
  protected:
    // The clock stands before the registry because members are set up in this order. The
    // registry's lambda reads now_ on each call, so adding to now_ ages the entries already
    // stored.
    RequestLimits::Clock::time_point now_{};
    R registry_{RequestLimits{
        .per_extension = 3, .max_age = std::chrono::seconds(120), .now = [this] { return now_; }}};
};
using Registries = ::testing::Types<SwitchRegistry, DialRegistry>;
TYPED_TEST_SUITE(RequestLimitsTest, Registries);

TYPED_TEST(RequestLimitsTest, EachExtensionHasRoomForSoManyPendingRequests) {
    auto& r = this->registry_;
    for (const char* id : {"1", "2", "3"}) ASSERT_FALSE(r.New(id, "201")) << id;
    // CheckRoom asks without adding anything and fails with the same text as New.
    EXPECT_EQ(r.reg.CheckRoom("201").text(), TypeParam::kFull);
    EXPECT_EQ(r.New("4", "201").text(), TypeParam::kFull);
    EXPECT_FALSE(r.reg.CheckRoom("202"));
    EXPECT_FALSE(r.New("4", "202")) << "another extension has its own room";
    // Id "4" appears once: it was refused for 201 and then taken for 202.
    EXPECT_EQ(r.Ids(), (std::vector<std::string>{"1", "2", "3", "4"}));

    // An answered request leaves room for the next.
    ASSERT_FALSE(r.reg.Delete(0));
    EXPECT_FALSE(r.reg.CheckRoom("201"));
    EXPECT_FALSE(r.New("5", "201"));
}

TYPED_TEST(RequestLimitsTest, RequestsNeverAnsweredAreDroppedOnceTooOld) {
    auto& r = this->registry_;
    ASSERT_FALSE(r.New("old", "201"));
    this->now_ += std::chrono::seconds(60);
    ASSERT_FALSE(r.New("young", "202"));
    this->now_ += std::chrono::seconds(59);
    // Extension 203 has no requests of its own; asking for it shows that the sweep covers the
    // other extensions too.
    ASSERT_FALSE(r.reg.CheckRoom("203"));
    EXPECT_EQ(r.Ids(), (std::vector<std::string>{"old", "young"})) << "119 seconds are not too old";

    // "old" is now 120 seconds old and goes, as an age equal to max_age is already too old;
    // "young" is at 60 and stays.
    this->now_ += std::chrono::seconds(1);
    ASSERT_FALSE(r.reg.CheckRoom("203"));
    EXPECT_EQ(r.Ids(), std::vector<std::string>{"young"}) << "the sweep runs when room is asked for";

    this->now_ += std::chrono::seconds(60);
    ASSERT_FALSE(r.New("new", "203"));
    EXPECT_EQ(r.Ids(), std::vector<std::string>{"new"}) << "and on every insert";

    // A full extension gets room again as its requests age out.
    ASSERT_FALSE(r.New("a", "201"));
    // Counted from the start of the test, a and b come at second 180 and c at 181. At second 300 a
    // and b are 120 seconds old and go, c is 119 and stays, which leaves room for d.
    ASSERT_FALSE(r.New("b", "201"));
    this->now_ += std::chrono::seconds(1);
    ASSERT_FALSE(r.New("c", "201"));
    EXPECT_EQ(r.New("d", "201").text(), TypeParam::kFull);
    this->now_ += std::chrono::seconds(119);
    EXPECT_FALSE(r.New("d", "201"));
    EXPECT_EQ(r.Ids(), (std::vector<std::string>{"c", "d"}));
}

// A dial whose originate was never answered must not keep its user from dialling the number
// again, even while nothing else has swept it out yet.
TEST(QuickDialLimits, AnExpiredDialIsNoDoubleClick) {
    RequestLimits::Clock::time_point now{};
    KivoQuickDials reg{RequestLimits{
        .per_extension = 3, .max_age = std::chrono::seconds(120), .now = [&] { return now; }}};
    ASSERT_FALSE(reg.New("q1", "201", "Phone", "0612"));
    now += std::chrono::seconds(119);
    EXPECT_TRUE(reg.FindDoubleClick("0612", "201").ok()) << "still waiting for its answer";
    // Neither New nor CheckRoom runs between the two lookups, so FindDoubleClick has to judge the
    // age by itself.
    now += std::chrono::seconds(1);
    auto again = reg.FindDoubleClick("0612", "201");
    EXPECT_FALSE(again.ok());
    EXPECT_EQ(again.index, -1);
    ASSERT_FALSE(reg.New("q2", "201", "Phone", "0612"));
    EXPECT_EQ(reg.FindDoubleClick("0612", "201").value.ReqID, "q2") << "the new dial, not the dropped one";
}

TYPED_TEST(RequestLimitsTest, AnExpiredDuplicateIsNoDuplicate) {
    auto& r = this->registry_;
    ASSERT_FALSE(r.New("1", "201"));
    EXPECT_TRUE(r.New("1", "201")) << "a double click";
    this->now_ += std::chrono::seconds(120);
    // New must drop aged entries before it looks for a duplicate, or the first "1" would still
    // block this one.
    EXPECT_FALSE(r.New("1", "201")) << "the first one was dropped as unanswered";
    EXPECT_EQ(r.Ids(), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace quodex::model
