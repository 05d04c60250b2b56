/*
 * Checks how calls are built from two party segments, stored in a list, looked up, changed,
 * written as JSON and removed. Segments are shared pointers, and much of the code turns on that:
 * parties are matched by identity and not by extension, and a snapshot from Find shares its
 * parties with the stored call while its plain fields are its own. Operations that can fail return
 * an Error, or a result with one inside, and an empty Error counts as false, so ASSERT_FALSE
 * around a call means that it succeeded. Tests of the answer time pass in a fixed time, so their
 * output does not depend on when they run.
 */
#include "activecalls/model/calls.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "model_fixture.hpp"

namespace quodex::model {
namespace {

using namespace std::chrono;
using testing::MakeChannel;

// Builds a segment in state "Up". Each call makes a new object, so two parties with the same
// extension are still different segments to the lookups.
SegmentPtr Party(const std::string& extension, const std::string& type = "Phone",
                 const std::string& channel = "", const std::string& req_id = "") {
    auto seg = std::make_shared<KivoSegment>();
    seg->Extension = extension;
    seg->Type = type;
    seg->State = "Up";
    seg->ReqID = req_id;
    // Without a channel name the segment's Channel stays null, which is the case of a party that
    // has no channel record.
    if (!channel.empty()) seg->Channel = MakeChannel(channel, extension);
    return seg;
}

const char kPartyA[] =
    R"({"Extension":"201","MeetmeRoom":"","MeetmeUserNum":"","Type":"Phone","Trying":"","ReqID":"",)"
    R"("State":"Up","Channel":"SIP/201-1"})";
// A segment without a channel record is written with an empty Channel string, not with null.
const char kPartyB[] =
    R"({"Extension":"202","MeetmeRoom":"","MeetmeUserNum":"","Type":"Phone","Trying":"","ReqID":"",)"
    R"("State":"Up","Channel":""})";

TEST(CallTest, JsonHoldsIdPartiesAndAnswerTime) {
    const TimePoint now = sys_days{2024y / 6 / 1} + 12h;
    KivoCall call;
    call.ID = "c1";
    call.CallingParty = Party("201", "Phone", "SIP/201-1");
    call.CalledParty = Party("202");
    call.switch1 = Party("203");  // switch legs, recordings and statements are not written
    call.SetRecording({.mixmonitorFilename = "rec.wav"});
    call.sqlStmts.push_back({"DELETE FROM `cdr` WHERE uniqueid = ?", {std::string("u1")}});
    std::string out;
    call.AppendJSON(out, now);
    EXPECT_EQ(out, std::string(R"({"ID":"c1","CallingParty":)") + kPartyA + R"(,"CalledParty":)" + kPartyB +
                       R"(,"AnswerTime":0})");

    // A missing party is written as null, and its key stays in the object.
    call.CalledParty = nullptr;
    call.CallingParty = nullptr;
    out.clear();
    call.AppendJSON(out, now);
    EXPECT_EQ(out, R"({"ID":"c1","CallingParty":null,"CalledParty":null,"AnswerTime":0})");
}

// Seconds are cut, not rounded: 12.7 gives 12 and 0.9 gives 0. The limit itself is already out of
// range, so one second below it gives 2659999 and the limit gives 0. Answer times in the future
// give 0 as well, so the output holds no negative number.
TEST(CallTest, AnswerTimeIsWholeSecondsWithinRange) {
    const TimePoint now = sys_days{2024y / 6 / 1} + 12h;
    struct Case {
        const char* label;
        std::optional<TimePoint> answer;
        const char* want;
    } cases[] = {
        {"unanswered", std::nullopt, "0"},
        {"12.7 s ago", now - 12700ms, "12"},
        {"0.9 s ago", now - 900ms, "0"},
        {"just below the limit", now - seconds(kMaxAnswerSeconds - 1), "2659999"},
        {"at the limit", now - seconds(kMaxAnswerSeconds), "0"},
        {"far past", now - hours(24 * 365), "0"},
        {"future", now + 5s, "0"},
    };
    for (const auto& c : cases) {
        KivoCall call;
        call.answerTime = c.answer;
        std::string out;
        call.AppendJSON(out, now);
        EXPECT_EQ(out, std::string(R"({"ID":"","CallingParty":null,"CalledParty":null,"AnswerTime":)") +
                           c.want + "}")
            << c.label;
    }
}

// The order of the names is fixed and does not follow the order in which the bits are combined; 15
// is all four bits set.
TEST(CallTest, WhatDevicesNamesTheBitsInFixedOrder) {
    struct Case {
        unsigned devices;
        const char* want;
    } cases[] = {
        {0, ""},
        {kDeviceIPPhone | kDeviceMobile, "Mobile + IPPhone"},
        {kDeviceWebPhone | kDeviceMobileIAX, "WebPhone + MobileIAX"},
        {15, "Mobile + IPPhone + WebPhone + MobileIAX"},
        {kDeviceMobileIAX, "MobileIAX"},
    };
    for (const auto& c : cases) {
        KivoCall call;
        call.devices = c.devices;
        EXPECT_EQ(call.WhatDevices(), c.want) << c.devices;
    }
}

// For a Mobile leg the channel decides: the IAX2 channel gives kDeviceMobileIAX, while a SIP trunk
// or no channel at all gives kDeviceMobile. Types that are no device of the user, such as Out,
// give 0.
TEST(CallTest, DeviceBitOfALeg) {
    struct Case {
        const char* type;
        const char* channel;
        unsigned bit;
    } cases[] = {
        {"Mobile", "IAX2/KivoMobilePhone201-00000001", kDeviceMobileIAX},
        {"Mobile", "SIP/trunk-00000001", kDeviceMobile},
        {"Mobile", "", kDeviceMobile},
        {"Phone", "SIP/201-1", kDeviceIPPhone},
        {"WebPhone", "SIP/KivoWebPhone201-1", kDeviceWebPhone},
        {"Out", "SIP/trunk-1", 0},
        {"Application", "", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DeviceBit(*Party("201", c.type, c.channel)), c.bit) << c.type << c.channel;
}

TEST(CallTest, SetDeviceChangesTheStoredCallWithThisId) {
    KivoCalls calls;
    ASSERT_FALSE(calls.CreateNewCall(Party("201", "Phone", "", "first"), Party("202")));
    ASSERT_FALSE(calls.CreateNewCall(Party("203", "Phone", "", "second"), Party("204")));
    // This is a copy by value, as a handler holds after a lookup. SetDevice uses it only for its
    // ID and writes to the call in the list.
    KivoCall copy = calls[1];

    copy.SetDevice(*Party("203", "Mobile", "IAX2/KivoMobilePhone203-1"), calls);
    copy.SetDevice(*Party("203", "Phone"), calls);
    // An Out leg has no device bit, so it must leave the bits gathered so far as they are.
    copy.SetDevice(*Party("203", "Out"), calls);
    // The bits add up over the calls to SetDevice; a later device does not replace an earlier one.
    EXPECT_EQ(calls[1].devices, unsigned{kDeviceMobileIAX | kDeviceIPPhone});
    EXPECT_EQ(calls[0].devices, 0u);
    EXPECT_EQ(copy.devices, 0u);
    // One matching bit is enough: the call has no kDeviceMobile, but kDeviceMobileIAX is in the
    // mask.
    EXPECT_TRUE(calls[1].IsDevice(kDeviceMobileIAX | kDeviceMobile));
    EXPECT_FALSE(calls[1].IsDevice(kDeviceMobile | kDeviceWebPhone));

    // An ID that is not in the list changes nothing and adds no call.
    KivoCall gone;
    gone.ID = "gone";
    gone.SetDevice(*Party("203", "WebPhone"), calls);
    EXPECT_EQ(calls[1].devices, unsigned{kDeviceMobileIAX | kDeviceIPPhone});
}

TEST(CallTest, IsOldAndIsSwitchCompareIdentity) {
    KivoCall call;
    call.CallingParty = Party("201");
    call.CalledParty = Party("202");
    call.switch2 = Party("202");
    EXPECT_TRUE(call.IsOld(call.CallingParty));
    EXPECT_TRUE(call.IsOld(call.CalledParty));
    EXPECT_FALSE(call.IsOld(call.switch2));
    // The copy has equal fields but is another object, so it is not a party of this call.
    EXPECT_FALSE(call.IsOld(call.CalledParty->Copy()));
    EXPECT_TRUE(call.IsSwitch(call.switch2));
    EXPECT_FALSE(call.IsSwitch(call.CalledParty));
    EXPECT_FALSE(call.IsSwitch(nullptr));  // no switch1 is no match for "nothing"
    EXPECT_FALSE(call.IsOld(nullptr));
}

// The list distinguishes "never used" from "empty": it is written as null before the first call,
// but as [] once a call has been added and deleted again.
TEST(CallsTest, JsonIsNullUntilTheFirstCallThenAnArray) {
    const TimePoint now = sys_days{2024y / 6 / 1};
    KivoCalls calls;
    EXPECT_EQ(calls.String(), "null");
    EXPECT_FALSE(calls.allocated());

    auto a = Party("201", "Phone", "SIP/201-1", "c1");
    ASSERT_FALSE(calls.CreateNewCall(a, Party("202")));
    std::string out;
    calls.AppendJSON(out, now);
    EXPECT_EQ(out, std::string(R"([{"ID":"c1","CallingParty":)") + R"({"Extension":"201","MeetmeRoom":"",)" +
                       R"("MeetmeUserNum":"","Type":"Phone","Trying":"","ReqID":"c1","State":"Up",)" +
                       R"("Channel":"SIP/201-1"},"CalledParty":)" + kPartyB + R"(,"AnswerTime":0}])");

    ASSERT_FALSE(calls.Delete(0));
    EXPECT_EQ(calls.String(), "[]");
}

TEST(CallsTest, CreateNewCallFillsTheCall) {
    KivoCalls calls;
    auto a = Party("201", "Phone", "SIP/201-00000001");
    auto b = Party("202");
    // Taken before the call is created, as the lower bound for its startTime.
    TimePoint before = system_clock::now();
    ASSERT_FALSE(calls.CreateNewCall(a, b));
    ASSERT_EQ(calls.size(), 1u);
    const KivoCall& c = calls[0];
    EXPECT_EQ(c.CallingParty, a);
    EXPECT_EQ(c.CalledParty, b);
    EXPECT_EQ(c.CDRcallid, "uid-SIP/201-00000001");
    EXPECT_EQ(c.CDRchannelname, "SIP/201-00000001");
    testing::ExpectBetween(c.startTime, before);
    EXPECT_FALSE(c.answerTime.has_value());
    EXPECT_TRUE(c.sqlStmts.empty());
    EXPECT_EQ(c.stageCount, 0);
    EXPECT_EQ(c.devices, 0u);
    EXPECT_FALSE(c.apnsSent || c.ast6WebOut || c.ast6WebOutOld || c.ast6WebIn || c.ast6WebInOld);
    // The calling party has no ReqID here, so the ID is generated: 19 digits and two capital
    // letters.
    EXPECT_TRUE(std::regex_match(c.ID, std::regex("[0-9]{19}[A-Z]{2}"))) << c.ID;

    ASSERT_FALSE(calls.CreateNewCall(Party("203", "WebPhone", "", "req-7"), Party("0612345678", "Out")));
    // A ReqID on the calling party becomes the ID of the call, in place of a generated one.
    EXPECT_EQ(calls[1].ID, "req-7");
    EXPECT_EQ(calls[1].CDRcallid, "");  // no channel record on the calling party
    EXPECT_EQ(calls[1].CDRchannelname, "");
}

TEST(CallsTest, CreateNewCallRefusesSegmentsThatAreAlreadyParties) {
    KivoCalls calls;
    auto calling = Party("201");
    auto called = Party("202");
    ASSERT_FALSE(calls.CreateNewCall(calling, called));
    // A segment may be a party of one call only, in either role. The four pairs put each known
    // party once on each side, next to a new segment, so the refusal can come only from the known
    // one.
    for (const auto& [x, y] : {std::pair{calling, Party("1")}, std::pair{Party("1"), calling},
                               std::pair{called, Party("1")}, std::pair{Party("1"), called}}) {
        EXPECT_EQ(calls.CreateNewCall(x, y).text(), "(CreateNewCall) not a new call");
    }
    // The refused attempts must not have left a half-made call behind.
    EXPECT_EQ(calls.size(), 1u);
}

TEST(CallsTest, NewRandomStringIsNanosecondsAndTwoLetters) {
    auto before = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    std::string id = KivoCalls::NewRandomString();
    auto after = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    // Nanoseconds since 1970 have 19 digits from 2001 until 2286, so the fixed width holds for
    // present clocks.
    ASSERT_TRUE(std::regex_match(id, std::regex("[0-9]{19}[A-Z]{2}"))) << id;
    long long stamp = std::stoll(id.substr(0, 19));
    // The stamp must lie between two readings of the same clock, which proves both its unit and
    // its epoch.
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    // Every call keeps its id for its whole life: no spare room in its block.
    EXPECT_EQ(id.capacity(), id.size());
}

TEST(CallsTest, FindLooksAtThePartiesOnlyAndReturnsASnapshot) {
    KivoCalls calls;
    auto a = Party("201"), b = Party("202"), c = Party("203"), d = Party("204");
    ASSERT_FALSE(calls.CreateNewCall(a, b));
    ASSERT_FALSE(calls.CreateNewCall(c, d));
    // It has the same extension as d but is another segment, and it is only a switch leg; Find
    // must miss it on both counts.
    auto sw = Party("204", "Mobile");
    calls[1].switch2 = sw;

    auto found = calls.Find(d);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found.index, 1);
    EXPECT_EQ(found.value.CalledParty, d);
    EXPECT_EQ(calls.Find(a).index, 0);

    EXPECT_EQ(calls.Find(sw).err.text(), "(Find) no calls were found");
    EXPECT_EQ(calls.Find(sw).index, -1);
    EXPECT_EQ(calls.Find(nullptr).err.text(), "(Find) can't find call with Seg = nil");

    // A field of the snapshot is its own; a party is shared with the stored call.
    found.value.stageCount = 5;
    // The snapshot holds the same shared pointer as the list, so this write reaches the stored
    // call, while the stageCount set above does not.
    found.value.CalledParty->State = "OnHold";
    EXPECT_EQ(calls[1].stageCount, 0);
    EXPECT_EQ(calls[1].CalledParty->State, "OnHold");
}

TEST(CallsTest, FindIdRefusesAnEmptyIdEvenWhenACallHasOne) {
    KivoCalls calls;
    ASSERT_FALSE(calls.CreateNewCall(Party("201", "Phone", "", "r1"), Party("202")));
    ASSERT_FALSE(calls.CreateNewCall(Party("203", "Phone", "", "r2"), Party("204")));
    // A stored call now really has the empty ID, so a plain comparison would find it. FindID has
    // to refuse the empty id before it searches.
    calls[0].ID = "";
    auto empty = calls.FindID("");
    EXPECT_EQ(empty.err.text(), "(FindID) empty id");
    EXPECT_EQ(empty.index, -1);

    auto found = calls.FindID("r2");
    EXPECT_EQ(found.index, 1);
    EXPECT_EQ(found.value.ID, "r2");
    EXPECT_EQ(calls.FindID("r3").err.text(), "(FindID) no calls were found");
}

TEST(CallsTest, DeleteKeepsTheSegmentsAndTheOrder) {
    KivoCalls calls;
    auto a = Party("201", "Phone", "", "r1");
    ASSERT_FALSE(calls.CreateNewCall(a, Party("202")));
    ASSERT_FALSE(calls.CreateNewCall(Party("203", "Phone", "", "r2"), Party("204")));
    ASSERT_FALSE(calls.CreateNewCall(Party("205", "Phone", "", "r3"), Party("206")));
    // With three calls the last valid index is 2; an index equal to the size is refused too.
    EXPECT_EQ(calls.Delete(3).text(), "(Delete) key index shouldn't be bigger than total Calls.");
    EXPECT_EQ(calls.Delete(-1).text(), "(Delete) key index shouldn't be less than zero.");
    ASSERT_FALSE(calls.Delete(1));
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].ID, "r1");
    // Later calls move up by one, so an index found before a Delete may afterwards mean another
    // call.
    EXPECT_EQ(calls[1].ID, "r3");
    // The list drops only its own reference; a segment held elsewhere lives on.
    EXPECT_EQ(a->Extension, "201");
}

// In these cases a call counts when one of its parties has the room's number as extension and one
// of them is in that room. A segment that meets both conditions is the admin.
TEST(CallsTest, ConferenceCountAndAdmin) {
    auto in_room = [](const std::string& ext, const std::string& room) {
        auto s = Party(ext);
        s->MeetmeRoom = room;
        return s;
    };
    KivoCalls calls;
    EXPECT_EQ(calls.ConferenceCount("100"), 0);
    EXPECT_EQ(calls.ConferenceAdmin("100"), nullptr);

    auto admin = in_room("100", "100");
    ASSERT_FALSE(calls.CreateNewCall(in_room("201", ""), in_room("100", "")));        // not in the room
    ASSERT_FALSE(calls.CreateNewCall(admin, in_room("202", "100")));                  // owner calls in
    ASSERT_FALSE(calls.CreateNewCall(in_room("203", "100"), in_room("100", "")));     // called the room
    ASSERT_FALSE(calls.CreateNewCall(in_room("100", "100"), in_room("100", "100")));  // counts once
    ASSERT_FALSE(calls.CreateNewCall(in_room("204", "300"), in_room("100", "")));     // another room
    ASSERT_FALSE(calls.CreateNewCall(in_room("205", "100"), nullptr));                // lacks a party
    // The second, third and fourth calls count. The fourth has both parties in the room and still
    // adds one, because calls are counted and not segments.
    EXPECT_EQ(calls.ConferenceCount("100"), 3);
    // 204 is in room 300, but neither party of that call has the extension 300.
    EXPECT_EQ(calls.ConferenceCount("300"), 0);
    // The first call also has a party with extension 100, but it is not in the room, so the search
    // passes it by.
    EXPECT_EQ(calls.ConferenceAdmin("100"), admin);
    EXPECT_EQ(calls.ConferenceAdmin("300"), nullptr);

    // Calls in order first, then within one call the calling party before the called party.
    KivoCalls other;
    auto called_admin = in_room("300", "300");
    ASSERT_FALSE(other.CreateNewCall(in_room("201", "300"), called_admin));
    ASSERT_FALSE(other.CreateNewCall(in_room("300", "300"), in_room("300", "300")));
    // The admin is the called party of the first call; it wins over the calling party of the
    // second, so the order of the calls comes before the role.
    EXPECT_EQ(other.ConferenceAdmin("300"), called_admin);

    KivoCalls both;
    auto calling_admin = in_room("300", "300");
    ASSERT_FALSE(both.CreateNewCall(calling_admin, in_room("300", "300")));
    EXPECT_EQ(both.ConferenceAdmin("300"), calling_admin);
}

// Only the caller of the QuickDial placeholder is dialing; the placeholder itself is not, nor is
// the caller of an ordinary phone. A segment in no call and a null pointer answer false to all
// three questions.
TEST(CallsTest, PartyQueries) {
    KivoCalls calls;
    auto own = Party("201", "Phone", "", "q1");
    auto placeholder = Party("0612345678", "QuickDial");
    auto a = Party("202"), b = Party("203");
    ASSERT_FALSE(calls.CreateNewCall(own, placeholder));
    ASSERT_FALSE(calls.CreateNewCall(a, b));
    auto stray = Party("204");
    struct Case {
        const char* label;
        SegmentPtr seg;
        bool calling, called, dialing;
    } cases[] = {
        {"quick-dial caller", own, true, false, true}, {"placeholder", placeholder, false, true, false},
        {"plain caller", a, true, false, false},       {"plain called", b, false, true, false},
        {"in no call", stray, false, false, false},    {"nothing", nullptr, false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsCallingParty(c.seg, calls), c.calling) << c.label;
        EXPECT_EQ(IsCalledParty(c.seg, calls), c.called) << c.label;
        EXPECT_EQ(IsDialing(c.seg, calls), c.dialing) << c.label;
    }
}

}  // namespace
}  // namespace quodex::model
