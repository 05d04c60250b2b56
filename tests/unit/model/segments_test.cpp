/*
 * Checks the list of call segments together with the channels, calls and quick dials it works on.
 * Channels are tracked first, segments are made from them and joined into calls, and then events
 * that name a channel are passed in to change states, rooms or answer times. The two halves of a
 * Local channel, named alike but for the last digit, link a caller's device to the party being
 * dialled, and many tests turn on which half leads to which segment. Errors are compared as whole
 * texts, including the names of the methods they passed through and the spaces at their ends.
 */
#include "activecalls/model/segments.hpp"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "activecalls/model/calls.hpp"
#include "activecalls/model/channels.hpp"
#include "activecalls/model/quick_dial.hpp"
#include "model_fixture.hpp"

namespace quodex::model {
namespace {

using namespace std::chrono;
using testing::Event;
using testing::ExpectBetween;
using testing::MakeChannel;

// Holds one set of lists for a test, with helpers that fill them in the order real use needs: the
// channel first, then its segment, then the call.
class SegmentsTest : public ::testing::Test {
  protected:
    // Adds the channel to the list as well as making it. Event handling and the search for a Local
    // partner look channels up there by name, so one from MakeChannel alone is unknown to them.
    ChannelPtr Track(const std::string& name, const std::string& clidnum = "",
                     const std::string& clidname = "", const std::string& state = "Down") {
        auto ch = MakeChannel(name, clidnum, clidname, state);
        channels.Append(ch);
        return ch;
    }
    // Only for a channel that has no segment yet: for one that does, CreateNewSegment reports an
    // error and this check fails.
    SegmentPtr NewSegment(const ChannelPtr& ch) {
        auto r = segments.CreateNewSegment(ch, users);
        EXPECT_TRUE(r.ok()) << r.err.text();
        return r.value;
    }
    // A plain call from a desk phone of `from` to one of `to`, both channels tracked.
    std::pair<SegmentPtr, SegmentPtr> PlainCall(const std::string& from, const std::string& to,
                                                const std::string& from_state = "Up",
                                                const std::string& to_state = "Ringing") {
        // The order matters: the first segment is the calling side and the second the called side,
        // which decides who gets a push or a new channel later.
        auto a = NewSegment(Track("SIP/" + from + "-0001", from, "", from_state));
        auto b = NewSegment(Track("SIP/" + to + "-0002", to, "", to_state));
        EXPECT_FALSE(calls.CreateNewCall(a, b));
        return {a, b};
    }
    // The user's own device rung first for a quick dial of `number`: the ";2" half dials the
    // device, the request's placeholder waits on the ";1" half.
    struct QuickDialLegs {
        ChannelPtr local1, local2, device;
        SegmentPtr own, placeholder;
    };
    QuickDialLegs QuickDial(const std::string& req, const std::string& number) {
        QuickDialLegs q;
        // The request must be registered before the placeholder is made, because the placeholder
        // gets its number from the quick dial with the same request id.
        EXPECT_FALSE(quick_dials.New(req, "201", "Phone", number));
        // Both halves carry the marker with the request id in the caller name. For "r1" that is
        // "KivoIPPhoner1", from which the own segment gets type "Phone" and request id "r1".
        q.local1 = Track("Local/201@from-internal-00000007;1", "201", "KivoIPPhone" + req, "Up");
        q.local2 = Track("Local/201@from-internal-00000007;2", "201", "KivoIPPhone" + req, "Ring");
        q.device = Track("SIP/201-00000008", "201", "KivoIPPhone" + req, "Ringing");
        // The own segment comes first: the placeholder is made from it and takes over its request
        // id and its ";1" half.
        auto own = segments.CreateNewSegmentLocal2(q.local2, q.device, channels, users);
        EXPECT_TRUE(own.ok()) << own.err.text();
        auto placeholder = segments.CreateNewSegmentQuickDial(own.value, quick_dials);
        EXPECT_TRUE(placeholder.ok()) << placeholder.err.text();
        q.own = own.value;
        q.placeholder = placeholder.value;
        return q;
    }

    // The file object must stand before the reference to its users, as members are set up in this
    // order and the reference points into it.
    testing::UsersFile users_file;
    const configs::UsersConfig& users = users_file.users();
    Channels channels;
    KivoSegments segments;
    KivoCalls calls;
    KivoQuickDials quick_dials;
};

TEST_F(SegmentsTest, CreateChannelSegmentReadsTheDeviceMarkers) {
    struct Case {
        const char* name;
        const char* clidname;
        const char* state;
        const char* type;
        const char* req_id;
        const char* seg_state;
    } cases[] = {
        {"SIP/201-1", "KivoWebPhone77", "Ringing", "WebPhone", "77", "Dialing"},
        {"SIP/201-1", "KivoWebPhone77", "Up", "WebPhone", "77", "Up"},
        {"SIP/201-1", "KivoIPPhone9", "Ringing", "Phone", "9", "Dialing"},
        {"IAX2/KivoMobilePhone201-1", "KivoMobilePhone55", "Ringing", "Mobile", "55", "Ringing"},
        {"IAX2/KivoMobilePhone201-1", "John", "Up", "Mobile", "", "Up"},
        {"IAX2/KivoMobilePhone201-1", "KivoIPPhone3", "Up", "Phone", "3", "Up"},
        {"IAX2/KivoMobilePhone201-1", "KivoWebPhone4", "Ringing", "Mobile", "", "Ringing"},
        {"SIP/201-1", "KivoMobilePhone5", "Ringing", "Phone", "", "Ringing"},
        {"SIP/201-1", "", "Ringing", "Phone", "", "Ringing"},
    };
    // The caller name gives type and request id. "KivoWebPhone77" yields "WebPhone" and "77", and
    // a ringing channel then shows "Dialing". On a mobile channel the web marker is ignored but
    // the IP phone marker still wins, and a mobile marker on a SIP channel is ignored too. A
    // mobile segment keeps "Ringing".
    for (const auto& c : cases) {
        KivoSegments list;
        auto r = list.CreateChannelSegment(MakeChannel(c.name, "201", c.clidname, c.state), users);
        ASSERT_TRUE(r.ok()) << r.err.text();
        std::string label = std::string(c.name) + " " + c.clidname + " " + c.state;
        EXPECT_EQ(r.value->Extension, "201") << label;
        EXPECT_EQ(r.value->Type, c.type) << label;
        EXPECT_EQ(r.value->ReqID, c.req_id) << label;
        EXPECT_EQ(r.value->State, c.seg_state) << label;
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0], r.value);
    }
}

TEST_F(SegmentsTest, CreateChannelSegmentRefusesACallerThatIsNoExtension) {
    // The number 0612345678 belongs to no extension. CreateNewSegment would make an "Out" segment
    // of such a channel; this method refuses it and adds nothing.
    auto r = segments.CreateChannelSegment(MakeChannel("SIP/trunk-00000001", "0612345678"), users);
    EXPECT_EQ(r.err.text(), "(CreateChannelSegment) Not an Extension, channel = SIP/trunk-00000001 ");
    EXPECT_EQ(r.value, nullptr);
    EXPECT_TRUE(segments.empty());
}

TEST_F(SegmentsTest, CreateNewSegmentTypes) {
    struct Case {
        const char* name;
        const char* clidnum;
        const char* clidname;
        const char* type;
        const char* req_id;
    } cases[] = {
        {"SIP/trunk-1", "0612345678", "KivoWebPhone1", "Out", ""},
        {"IAX2/KivoMobilePhone201-1", "201", "KivoMobilePhone8", "Mobile", "8"},
        {"IAX2/KivoMobilePhone201-1", "201", "John", "Mobile", ""},
        {"SIP/201-1", "201", "KivoWebPhone4", "WebPhone", "4"},
        {"SIP/201-1", "201", "KivoIPPhone4", "Phone", ""},
        {"SIP/201-1", "201", "KivoMobilePhone4", "Phone", ""},
    };
    // Differs from CreateChannelSegment in three ways: an outside number gives "Out" with its
    // marker ignored, the IP phone marker gives no request id, and the state is the channel's own.
    for (const auto& c : cases) {
        KivoSegments list;
        auto r = list.CreateNewSegment(MakeChannel(c.name, c.clidnum, c.clidname, "Ringing"), users);
        ASSERT_TRUE(r.ok()) << r.err.text();
        EXPECT_EQ(r.value->Extension, c.clidnum) << c.name << " " << c.clidname;
        EXPECT_EQ(r.value->Type, c.type) << c.name << " " << c.clidname;
        EXPECT_EQ(r.value->ReqID, c.req_id) << c.name << " " << c.clidname;
        EXPECT_EQ(r.value->State, "Ringing");  // no "Dialing" here, whatever the marker
        EXPECT_EQ(r.value->answerTime, kNotAnswered);
    }
}

TEST_F(SegmentsTest, CreateNewSegmentRefillsTheSegmentAChannelAlreadyHas) {
    auto ch = Track("SIP/201-0001", "201", "", "Up");
    TimePoint before = system_clock::now();
    auto first = NewSegment(ch);
    ExpectBetween(*first->answerTime, before);
    TimePoint answered = *first->answerTime;
    // Two fields are changed by hand to see which of them the second call overwrites.
    first->ReqID = "stale";
    first->MeetmeRoom = "100";

    // The same record now carries an outside number, so the second call works out another
    // extension and type for the same segment.
    ch->Set("clidnum", "0612345678");
    auto again = segments.CreateNewSegment(ch, users);
    // The result holds both an error and a segment: the error says the segment is not new, yet it
    // has been updated. A caller that drops the value on an error loses it.
    EXPECT_EQ(again.err.text(), "(CreateNewSegment)Old Segment");
    EXPECT_EQ(again.value, first);
    EXPECT_EQ(segments.size(), 1u);
    EXPECT_EQ(first->Extension, "0612345678");
    EXPECT_EQ(first->Type, "Out");
    EXPECT_EQ(first->ReqID, "");
    EXPECT_EQ(first->MeetmeRoom, "100");  // only the dial's fields are re-filled
    // The channel is still "Up", so the first answer time stays.
    EXPECT_EQ(first->answerTime, answered);
}

TEST_F(SegmentsTest, AnswerTimeFollowsTheFirstUp) {
    auto [a, b] = PlainCall("201", "202", "Up", "Ringing");
    EXPECT_EQ(b->answerTime, kNotAnswered);
    // The caller alone being up does not answer the call; its answer time stays unset until the
    // called side is up.
    EXPECT_FALSE(calls[0].answerTime.has_value());

    TimePoint before = system_clock::now();
    // The state is put into the channel record before the event goes in; the event is built from a
    // type and a channel name only.
    b->Channel->Set("state", "Up");
    ASSERT_FALSE(segments.UpdateSegmentState(Event("Newstate", "SIP/202-0002"), channels, calls, {}));
    EXPECT_EQ(b->State, "Up");
    ASSERT_TRUE(b->IsAnswered());
    ExpectBetween(*b->answerTime, before);
    ASSERT_TRUE(calls[0].answerTime.has_value());
    ExpectBetween(*calls[0].answerTime, before);

    TimePoint seg_answer = *b->answerTime, call_answer = *calls[0].answerTime;
    // The same event again changes nothing: both answer times belong to the first "Up".
    ASSERT_FALSE(segments.UpdateSegmentState(Event("Newstate", "SIP/202-0002"), channels, calls, {}));
    EXPECT_EQ(b->answerTime, seg_answer);
    EXPECT_EQ(calls[0].answerTime, call_answer);
}

TEST_F(SegmentsTest, FindMatchesTheSameRecordOrADeepEqualOne) {
    auto ch = Track("SIP/201-0001", "201");
    // This segment takes position 0, so a correct search has to pass over a segment without a
    // channel and answer with position 1.
    segments.CreateExtenSegment("*97");  // no channel: skipped
    auto seg = NewSegment(ch);

    auto by_identity = segments.Find(ch);
    EXPECT_EQ(by_identity.value, seg);
    EXPECT_EQ(by_identity.index, 1);

    // A separate record with equal contents finds the segment as well as the record itself does.
    auto twin = std::make_shared<Channel>(*ch);
    EXPECT_EQ(segments.Find(twin).value, seg);

    // Now the contents differ while the name is the same, and the segment is no longer found, so
    // the name alone does not decide.
    twin->Inc();  // same name, other contents
    auto missing = segments.Find(twin);
    EXPECT_EQ(missing.err.text(), "(Find) could not find any Segment with Channel = SIP/201-0001");
    EXPECT_EQ(missing.index, -1);

    EXPECT_EQ(segments.Find(nullptr).err.text(), "(Find) could not find any Segment with Channel = nil");
}

// A record renamed after its segment was indexed: the segment is found by the record and its
// copies under the new name only; a segment given another record is found by that one once told.
TEST_F(SegmentsTest, FindFollowsRenamesAndNewRecords) {
    auto ch = Track("SIP/201-0001", "201");
    auto seg = NewSegment(ch);
    // Copied before the renaming, so it keeps the old name and must stop matching.
    auto old_twin = std::make_shared<Channel>(*ch);

    // No Reindex follows this change of name, and the list still has to find the segment by its
    // record.
    ch->Set("Channel", "SIP/201-0002");
    EXPECT_FALSE(segments.Find(old_twin).ok());
    EXPECT_EQ(segments.Find(ch).value, seg);
    EXPECT_EQ(segments.Find(std::make_shared<Channel>(*ch)).value, seg);

    auto other = MakeChannel("SIP/202-0003", "202");
    // Channel is assigned directly, which the list cannot notice, so Reindex has to follow. After
    // it the old record no longer leads to the segment.
    seg->Channel = other;
    segments.Reindex(seg);
    EXPECT_EQ(segments.Find(other).value, seg);
    EXPECT_FALSE(segments.Find(ch).ok());
}

TEST_F(SegmentsTest, FindSegmentMatchesIdentityOnly) {
    auto a = NewSegment(Track("SIP/201-0001", "201"));
    auto b = NewSegment(Track("SIP/202-0001", "202"));
    auto found = segments.FindSegment(b);
    EXPECT_EQ(found.value, b);
    EXPECT_EQ(found.index, 1);
    // A copy with the same contents is another segment here, unlike in Find, where an equal
    // channel record is enough.
    EXPECT_EQ(segments.FindSegment(a->Copy()).err.text(), "(FindSegment) could not find any Segment");
    EXPECT_EQ(segments.FindSegment(nullptr).err.text(), "(Find) could not find any Segment with seg = nil");
}

TEST_F(SegmentsTest, FindLocal1ArgumentCombinations) {
    // a: reached through a ";1" half that dials chA (local1, no local2).
    auto l1a = Track("Local/100@from-internal-00000001;1", "100");
    auto chA = Track("SIP/200-00000002", "200");
    auto a = segments.CreateNewSegmentLocal1(l1a, chA, users).value;
    // b: a full Local pair (has local2): never a FindLocal1 result.
    Track("Local/202@from-internal-00000003;1", "202");
    auto l2b = Track("Local/202@from-internal-00000003;2", "202");
    auto chB = Track("SIP/202-00000004", "202");
    auto b = segments.CreateNewSegmentLocal2(l2b, chB, channels, users).value;
    // c: a quick-dial placeholder waiting on its ";1" half (no Channel).
    auto q = QuickDial("r1", "0612345678");
    // Rows that expect a miss hold a null segment. Were one of these null, its rows would expect a
    // miss too and could pass without testing anything.
    ASSERT_TRUE(a && b && q.placeholder);
    // This half is not tracked and neither is its partner, so the search for
    // "Local/999@x-00000009;1" must fail.
    auto orphan2 = MakeChannel("Local/999@x-00000009;2");

    struct Case {
        const char* label;
        ChannelPtr channel, local1, local2;
        SegmentPtr want;
        const char* err;
    } cases[] = {
        {"channel", chA, nullptr, nullptr, a, ""},
        {"local1", nullptr, q.local1, nullptr, q.placeholder, ""},
        {"deep-equal local1", nullptr, std::make_shared<Channel>(*l1a), nullptr, a, ""},
        {"local2 gives its partner", nullptr, nullptr, q.local2, q.placeholder, ""},
        {"local2 replaces local1", nullptr, l1a, q.local2, q.placeholder, ""},
        {"channel of a pair segment", chB, nullptr, nullptr, nullptr,
         "(Segments.FindLocal1) could not find any Local1 Segment"},
        {"nothing given", nullptr, nullptr, nullptr, nullptr,
         "(Segments.FindLocal1) could not find any Local1 Segment"},
        {"local2 without partner", chA, nullptr, orphan2, nullptr,
         "(Segments.FindLocal1) (FindLocal1) could not find Local1 channel Local/999@x-00000009;1 "},
    };
    for (const auto& c : cases) {
        // When a ";2" half is given, its partner is looked up by name and used in place of the
        // given ";1" half: l1a with q.local2 leads to the placeholder, not to a. If the partner is
        // missing, the search ends with an error, although chA in the same row would have led to
        // a.
        auto found = segments.FindLocal1(c.channel, c.local1, c.local2, channels);
        EXPECT_EQ(found.value, c.want) << c.label;
        EXPECT_EQ(found.err.text(), c.err) << c.label;
        if (c.want)
            EXPECT_EQ(segments[static_cast<std::size_t>(found.index)], c.want) << c.label;
        else
            EXPECT_EQ(found.index, -1) << c.label;
    }
}

TEST_F(SegmentsTest, FindLocal2ComparesNames) {
    auto l1a = Track("Local/100@from-internal-00000001;1", "100");
    auto chA = Track("SIP/200-00000002", "200");
    segments.CreateNewSegmentLocal1(l1a, chA, users);
    auto l1b = Track("Local/202@from-internal-00000003;1", "202");
    auto l2b = Track("Local/202@from-internal-00000003;2", "202");
    auto chB = Track("SIP/202-00000004", "202");
    auto b = segments.CreateNewSegmentLocal2(l2b, chB, channels, users).value;
    auto q = QuickDial("r1", "0612345678");

    // Only segments with a ";2" half can match. A new record with nothing but the name of l1b is
    // enough to find b, where FindLocal1 was given an equal record. With both chB and q.local2 the
    // earlier segment b comes back.
    struct Case {
        const char* label;
        ChannelPtr channel, local1, local2;
        SegmentPtr want;
    } cases[] = {
        {"channel", chB, nullptr, nullptr, b},
        {"another record with local1's name", nullptr, MakeChannel(std::string(l1b->Get("Channel"))), nullptr, b},
        {"local2", nullptr, nullptr, q.local2, q.own},
        {"first match wins", chB, nullptr, q.local2, b},
        {"segment without local2", chA, nullptr, nullptr, nullptr},
        {"local1 of a segment without local2", nullptr, l1a, nullptr, nullptr},
        {"nothing given", nullptr, nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        auto found = segments.FindLocal2(c.channel, c.local1, c.local2);
        EXPECT_EQ(found.value, c.want) << c.label;
        EXPECT_EQ(found.err.text(), c.want ? "" : "(FindLocal2) could not find any Local2 Segment")
            << c.label;
    }
}

TEST_F(SegmentsTest, CreateNewSegmentLocal2TakesTypeAndRequestFromTheFirstHalf) {
    struct Case {
        const char* label;
        const char* name1;
        const char* clidnum1;
        const char* clidname1;
        const char* reqid1;  // "ReqID" key on the ";1" record, nullptr: absent
        const char* extension;
        const char* type;
        const char* req_id;
        const char* state;
    } cases[] = {
        {"mobile marker", "Local/201@c-1;1", "201", "KivoMobilePhone12", nullptr, "201", "Mobile", "12",
         "Dialing"},
        {"web marker", "Local/201@c-1;1", "201", "KivoWebPhone13", nullptr, "201", "WebPhone", "13",
         "Dialing"},
        {"ip marker", "Local/201@c-1;1", "201", "KivoIPPhone14", nullptr, "201", "Phone", "14", "Dialing"},
        {"follow-me FMPR", "Local/FMPR-201@c-1;1", "201", "John", "call-9", "201", "Phone", "call-9",
         "Dialing"},
        {"follow-me FMGL", "Local/FMGL-201@c-1;1", "201", "John", "call-9", "201", "Phone", "call-9",
         "Dialing"},
        {"follow-me without id", "Local/FMPR-201@c-1;1", "201", "John", nullptr, "201", "Phone", "",
         "Ringing"},
        {"marker without id", "Local/201@c-1;1", "201", "KivoWebPhone", nullptr, "201", "WebPhone", "",
         "Ringing"},
        {"marker, no extension", "Local/201@c-1;1", "5551234", "KivoWebPhone13", nullptr, "0612345678", "Out",
         "", "Ringing"},
        {"marker, no extension, follow-me name", "Local/FMPR-201@c-1;1", "5551234", "KivoIPPhone14", "call-9",
         "0612345678", "Out", "", "Ringing"},
        {"no marker", "Local/201@c-1;1", "201", "John", "call-9", "0612345678", "Out", "", "Ringing"},
    };
    // A marker or a follow-me name on the ";1" half counts only if that half's number is an
    // extension. Then extension, type and request id come from it: "KivoMobilePhone12" on 201
    // gives "Mobile" and "12". Otherwise the dialled channel decides, here "Out" with 0612345678,
    // and a "ReqID" key is not read. With a request id the state is "Dialing"; without one it is
    // the channel's own, here "Ringing".
    for (const auto& c : cases) {
        Channels list;
        auto local1 = MakeChannel(c.name1, c.clidnum1, c.clidname1, "Up");
        // A null leaves the key out altogether, which is not the same as storing an empty text.
        if (c.reqid1) local1->Set("ReqID", c.reqid1);
        // Changes only the last character, "Local/201@c-1;1" to "Local/201@c-1;2", because
        // partners are found by that difference.
        std::string name2(c.name1);
        name2.back() = '2';
        auto local2 = MakeChannel(name2, c.clidnum1, c.clidname1, "Up");
        list.Append(local1);
        list.Append(local2);
        // The dialled channel has an outside number, so a row that expects 201 proves that the
        // extension came from the ";1" half.
        auto trunk = MakeChannel("SIP/trunk-00000005", "0612345678", "", "Ringing");

        KivoSegments segs;
        auto r = segs.CreateNewSegmentLocal2(local2, trunk, list, users);
        ASSERT_TRUE(r.ok()) << c.label << ": " << r.err.text();
        EXPECT_EQ(r.value->Extension, c.extension) << c.label;
        EXPECT_EQ(r.value->Type, c.type) << c.label;
        EXPECT_EQ(r.value->ReqID, c.req_id) << c.label;
        EXPECT_EQ(r.value->State, c.state) << c.label;
        EXPECT_EQ(r.value->Channel, trunk) << c.label;
        EXPECT_EQ(r.value->local1, local1) << c.label;
        EXPECT_EQ(r.value->local2, local2) << c.label;
        EXPECT_EQ(r.value->answerTime, kNotAnswered) << c.label;
    }
}

TEST_F(SegmentsTest, CreateNewSegmentLocal2AnsweredAndFailures) {
    Track("Local/201@c-00000001;1", "201", "John", "Up");
    auto local2 = Track("Local/201@c-00000001;2", "201", "John", "Up");
    auto trunk = Track("SIP/trunk-00000002", "0612345678", "", "Up");
    TimePoint before = system_clock::now();
    auto r = segments.CreateNewSegmentLocal2(local2, trunk, channels, users);
    ASSERT_TRUE(r.ok()) << r.err.text();
    ExpectBetween(*r.value->answerTime, before);  // no request id: the channel's own "Up" counts

    // The same pair and channel a second time is an error, and no second segment is made.
    auto old = segments.CreateNewSegmentLocal2(local2, trunk, channels, users);
    EXPECT_EQ(old.err.text(), "(CreateNewSegmentLocal2) Segment is old, channel = SIP/trunk-00000002 ");

    auto orphan = MakeChannel("Local/300@c-00000009;2");
    auto lonely = segments.CreateNewSegmentLocal2(orphan, MakeChannel("SIP/300-1", "300"), channels, users);
    // The text ends in two spaces: one from the inner error, one added by the outer method.
    EXPECT_EQ(lonely.err.text(),
              "(CreateNewSegmentLocal2) (FindLocal1) could not find Local1 channel Local/300@c-00000009;1  ");
    EXPECT_EQ(segments.size(), 1u);
}

TEST_F(SegmentsTest, CreateNewSegmentLocal1IgnoresTheAnswerRule) {
    auto local1 = Track("Local/100@c-00000001;1", "100");
    auto up = Track("SIP/200-00000002", "200", "", "Up");
    auto r = segments.CreateNewSegmentLocal1(local1, up, users);
    ASSERT_TRUE(r.ok()) << r.err.text();
    EXPECT_EQ(r.value->Extension, "200");
    EXPECT_EQ(r.value->Type, "Phone");
    EXPECT_EQ(r.value->State, "Up");
    EXPECT_EQ(r.value->local1, local1);
    EXPECT_EQ(r.value->local2, nullptr);
    // The channel is up, yet the segment is marked as not answered, while CreateNewSegmentLocal2
    // sets the answer time in that case.
    EXPECT_EQ(r.value->answerTime, kNotAnswered);
    EXPECT_TRUE(r.value->startTime.has_value());

    // The same ";1" half with another channel makes a second segment, so what counts as old below
    // is not decided by the half alone.
    auto trunk = Track("SIP/trunk-00000003", "0612345678");
    EXPECT_EQ(segments.CreateNewSegmentLocal1(local1, trunk, users).value->Type, "Out");

    auto old = segments.CreateNewSegmentLocal1(local1, up, users);
    EXPECT_EQ(old.err.text(), "(CreateNewSegmentLocal1) Segment is old, channel = SIP/200-00000002 ");
    EXPECT_EQ(segments.size(), 2u);
}

TEST_F(SegmentsTest, QuickDialPlaceholder) {
    auto q = QuickDial("r1", "0612345678");
    EXPECT_EQ(q.own->Type, "Phone");
    EXPECT_EQ(q.own->State, "Dialing");
    const KivoSegment& p = *q.placeholder;
    // The extension is the dialled number taken from the quick dial, not the user's own 201, which
    // is on the caller's segment.
    EXPECT_EQ(p.Extension, "0612345678");
    EXPECT_EQ(p.Type, "QuickDial");
    EXPECT_EQ(p.ReqID, "r1");
    EXPECT_EQ(p.State, "Down");
    EXPECT_EQ(p.local1, q.local1);
    // No channel exists for the dialled number yet. Until UpdateSegmentLocal1 brings one, the ";1"
    // half is the only channel record the placeholder holds.
    EXPECT_EQ(p.Channel, nullptr);
    EXPECT_EQ(p.answerTime, kNotAnswered);
    ASSERT_EQ(segments.size(), 2u);

    // One request has one placeholder; a second try is refused and adds nothing.
    auto again = segments.CreateNewSegmentQuickDial(q.own, quick_dials);
    EXPECT_EQ(again.err.text(), "(CreateNewSegmentQuickDial) Segment is old, ReqID = r1 ");

    // Works on a copy so that q.own stays as it is. Request id and ";1" half are both changed, so
    // the copy does not count as old and gets as far as the quick dial lookup, which knows only
    // r1.
    auto other = q.own->Copy();
    other->ReqID = "r2";
    other->local1 = MakeChannel("Local/201@x-00000099;1");
    auto unknown = segments.CreateNewSegmentQuickDial(other, quick_dials);
    EXPECT_EQ(unknown.err.text(),
              "(CreateNewSegmentQuickDial) (Find) could not find any QuickDial with ReqID = r2");
    EXPECT_EQ(segments.size(), 2u);
}

TEST_F(SegmentsTest, UpdateSegmentLocal1GivesThePlaceholderItsChannel) {
    auto q = QuickDial("r1", "0612345678");
    auto trunk = Track("SIP/trunk-00000010", "0612345678", "", "Up");
    TimePoint before = system_clock::now();
    auto r = segments.UpdateSegmentLocal1(q.local1, trunk, users);
    ASSERT_TRUE(r.ok()) << r.err.text();
    // The waiting placeholder itself is filled in and no new segment is made, so a call that
    // already points to it sees the channel.
    EXPECT_EQ(r.value, q.placeholder);
    EXPECT_EQ(q.placeholder->Channel, trunk);
    // The type is worked out again from the new channel and replaces "QuickDial".
    EXPECT_EQ(q.placeholder->Type, "Out");
    EXPECT_EQ(q.placeholder->State, "Up");
    EXPECT_EQ(q.placeholder->Extension, "0612345678");
    ExpectBetween(*q.placeholder->answerTime, before);

    // Once the placeholder has a channel, another update is refused, even with the same channel.
    auto old = segments.UpdateSegmentLocal1(q.local1, trunk, users);
    EXPECT_EQ(old.err.text(),
              "(UpdateSegmentLocal1) Segment is old, ReqID = r1, channel = SIP/trunk-00000010 ");

    // Neither channel leads to a segment, so the error of FindLocal1 is passed on behind this
    // method's own name.
    auto lost = segments.UpdateSegmentLocal1(MakeChannel("Local/1@x-5;1"), MakeChannel("SIP/5-1"), users);
    EXPECT_EQ(lost.err.text(),
              "(UpdateSegmentLocal1)  (Segments.FindLocal1) could not find any Local1 Segment");
}

TEST_F(SegmentsTest, UpdateCalledPartyChannelTypesByTheNewNumberOrTheOldExtension) {
    struct Case {
        const char* clidnum;  // of the new channel
        const char* called_ext;
        const char* type;
    } cases[] = {
        {"202", "0612345678", "Phone"}, {"5551234", "200", "Out"},
        {"+202", "200", "Out"},  // a number, but not the users file's "202"
        {"", "200", "Phone"},           {"", "0612345678", "Out"},
        {"abc", "200", "Phone"},        {"12a", "0612345678", "Out"},
    };
    // If the new channel's number is numeric, it decides: 202 gives "Phone", 5551234 gives "Out",
    // whatever the old extension was. An empty or non-numeric one such as "12a" leaves the
    // decision to the old extension: 200 gives "Phone", 0612345678 gives "Out".
    for (const auto& c : cases) {
        KivoSegments segs;
        KivoCalls list;
        auto a = segs.CreateNewSegment(MakeChannel("SIP/201-1", "201", "", "Up"), users).value;
        auto b = segs.CreateNewSegment(MakeChannel("SIP/x-2", c.called_ext, "", "Ringing"), users).value;
        ASSERT_FALSE(list.CreateNewCall(a, b));
        auto next = MakeChannel("SIP/next-3", c.clidnum, "", "Ring");
        // The calling segment is passed in to find the call, but it is the other side, b, that
        // gets the new channel.
        ASSERT_FALSE(segs.UpdateCalledPartyChannel(a, next, list, users)) << c.clidnum;
        EXPECT_EQ(b->Channel, next);
        EXPECT_EQ(b->Type, c.type) << c.clidnum << " / " << c.called_ext;
        EXPECT_EQ(b->State, "Ring");
        // The extension stays as first dialled, even where the new channel's number decided the
        // type.
        EXPECT_EQ(b->Extension, c.called_ext);
    }
    // A segment in no call has no called party, so the update fails at the search for its call.
    auto stray = NewSegment(Track("SIP/201-9", "201"));
    EXPECT_EQ(segments.UpdateCalledPartyChannel(stray, MakeChannel("SIP/1"), calls, users).text(),
              "(UpdateCalledPartyChannel) (Find) no calls were found");
}

TEST_F(SegmentsTest, CreateExtenSegmentIsAnAnsweredApplicationLeg) {
    TimePoint before = system_clock::now();
    auto seg = segments.CreateExtenSegment("*97");
    EXPECT_EQ(seg->Extension, "*97");
    EXPECT_EQ(seg->Type, "Application");
    EXPECT_EQ(seg->State, "Up");
    EXPECT_EQ(seg->Channel, nullptr);
    ExpectBetween(*seg->startTime, before);
    // Start and answer are the same moment, so the leg counts as answered from the beginning
    // without any event.
    EXPECT_EQ(seg->answerTime, seg->startTime);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0], seg);
}

TEST_F(SegmentsTest, UpdateSegmentStateFailsOnlyForAnUnknownChannel) {
    EXPECT_EQ(segments.UpdateSegmentState(Event("Newstate", "SIP/9-1"), channels, calls, {}).text(),
              "(UpdateSegmentState) (FindChannel) could not find any Channel with channelName = SIP/9-1");
    // The channel is tracked but has no segment, which is no error: such an event is passed over.
    auto lone = Track("SIP/201-0001", "201", "", "Up");
    EXPECT_FALSE(segments.UpdateSegmentState(Event("Newstate", "SIP/201-0001"), channels, calls, {}));
    auto seg = NewSegment(lone);  // a segment in no call: nothing changes
    // The segment exists now but belongs to no call, so it keeps "Up" although its channel has
    // moved to "Ring".
    lone->Set("state", "Ring");
    EXPECT_FALSE(segments.UpdateSegmentState(Event("Newstate", "SIP/201-0001"), channels, calls, {}));
    EXPECT_EQ(seg->State, "Up");
}

TEST_F(SegmentsTest, UpdateSegmentStateSendsOnePushWhenTheCalledPartyFirstRings) {
    auto [a, b] = PlainCall("201", "202", "Up", "Down");
    std::vector<std::tuple<std::string, std::string, std::string>> pushes;
    // Only collects what would be sent, in the order called extension, calling extension, call id.
    IncomingCallNotifier notify = [&](const std::string& called, const std::string& calling,
                                      const std::string& id) { pushes.emplace_back(called, calling, id); };

    a->Channel->Set("state", "Ringing");  // the calling party ringing sends nothing
    ASSERT_FALSE(segments.UpdateSegmentState(Event("Newstate", "SIP/201-0001"), channels, calls, notify));
    EXPECT_TRUE(pushes.empty());

    b->Channel->Set("state", "Ringing");
    // The event comes twice with the same state, and only the first may send a push; the call
    // remembers this in apnsSent.
    for (int i = 0; i < 2; ++i)
        ASSERT_FALSE(segments.UpdateSegmentState(Event("Newstate", "SIP/202-0002"), channels, calls, notify));
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0], std::make_tuple(std::string("202"), std::string("201"), calls[0].ID));
    EXPECT_TRUE(calls[0].apnsSent);
}

TEST_F(SegmentsTest, UpdateSegmentStateFollowsLocalHalvesAndSkipsTheQuickDialCaller) {
    auto q = QuickDial("r1", "0612345678");
    // The user's own segment is the calling side and the placeholder the called side. The checks
    // below rely on this order.
    ASSERT_FALSE(calls.CreateNewCall(q.own, q.placeholder));

    // The caller's own device during a quick dial: unchanged, also through its ";1" half.
    q.device->Set("state", "Up");
    // The device record is "Up" now, but the own segment must keep "Dialing", or the caller would
    // seem connected before the dialled number has been reached.
    ASSERT_FALSE(
        segments.UpdateSegmentState(Event("Newstate", std::string(q.device->Get("Channel"))), channels, calls, {}));
    q.local1->Set("state", "Busy");
    ASSERT_FALSE(
        segments.UpdateSegmentState(Event("Newstate", std::string(q.local1->Get("Channel"))), channels, calls, {}));
    EXPECT_EQ(q.own->State, "Dialing");

    // The ";2" half names the segment waiting on its ";1" partner: the placeholder.
    q.local2->Set("state", "Ringing");
    // The event is a MusicOnHold, yet the placeholder gets "Ringing", the state just set on the
    // channel record. The own segment holds this ";2" half itself but is not the one that changes.
    ASSERT_FALSE(
        segments.UpdateSegmentState(Event("MusicOnHold", std::string(q.local2->Get("Channel"))), channels, calls, {}));
    EXPECT_EQ(q.placeholder->State, "Ringing");
}

class MeetmeTest : public SegmentsTest {
  protected:
    // Puts in the two headers a join reads. An event made without them is what clears the fields
    // in the first test below.
    ami::AmiStruct Join(const std::string& channel, const std::string& room, const std::string& usernum) {
        auto m = Event("MeetmeJoin", channel);
        m.Set("Meetme", room);
        m.Set("Usernum", usernum);
        return m;
    }
    // Notes the segment and reports success without hanging anything up. It keeps a pointer to the
    // fixture, so it must not outlive the test.
    SegmentHangup Recorder() {
        return [this](const SegmentPtr& seg) {
            hung_up.push_back(seg);
            return Error();
        };
    }
    // Room 100 of user 100: the owner's call with participant 201, and participant 202 called
    // into the room by a call to the room's extension.
    void OpenRoom() {
        admin = NewSegment(Track("SIP/100-0001", "100", "", "Up"));
        p1 = NewSegment(Track("SIP/201-0002", "201", "", "Up"));
        p2 = NewSegment(Track("SIP/202-0003", "202", "", "Up"));
        ASSERT_FALSE(calls.CreateNewCall(admin, p1));
        // The called side is an application leg with extension 100 and no channel, so this call is
        // tied to the room by number and not through the owner's segment.
        ASSERT_FALSE(calls.CreateNewCall(p2, segments.CreateExtenSegment("100")));
        // The joins come after the calls, and each channel needs its segment by then, or the join
        // fails.
        for (const char* ch : {"SIP/100-0001", "SIP/201-0002", "SIP/202-0003"})
            ASSERT_FALSE(segments.processMeetmeJoin(Join(ch, "100", "1"), channels));
    }
    SegmentPtr admin, p1, p2;
    std::vector<SegmentPtr> hung_up;
};

TEST_F(MeetmeTest, JoinSetsTheRoomAndAbsentHeadersClearIt) {
    auto seg = NewSegment(Track("SIP/201-0001", "201"));
    ASSERT_FALSE(segments.processMeetmeJoin(Join("SIP/201-0001", "100", "3"), channels));
    EXPECT_EQ(seg->MeetmeRoom, "100");
    EXPECT_EQ(seg->MeetmeUserNum, "3");
    // A join without room and user number does not leave the old values standing; both become
    // empty.
    ASSERT_FALSE(segments.processMeetmeJoin(Event("MeetmeJoin", "SIP/201-0001"), channels));
    EXPECT_EQ(seg->MeetmeRoom, "");
    EXPECT_EQ(seg->MeetmeUserNum, "");

    EXPECT_EQ(segments.processMeetmeJoin(Join("SIP/9-1", "100", "1"), channels).text(),
              "(processMeetmeJoin) (FindChannel) could not find any Channel with channelName = SIP/9-1");
    // Here the channel is known but has no segment, so the error comes from the second lookup and
    // not from the first, as above.
    Track("SIP/202-0002", "202");
    EXPECT_EQ(segments.processMeetmeJoin(Join("SIP/202-0002", "100", "1"), channels).text(),
              "(processMeetmeJoin) (Find) could not find any Segment with Channel = SIP/202-0002");
}

TEST_F(MeetmeTest, TheLastParticipantLeavingHangsUpTheOwner) {
    OpenRoom();
    // Three segments carry room 100 but the count is 2, so it is not simply the number of segments
    // in the room.
    EXPECT_EQ(calls.ConferenceCount("100"), 2);

    // Participant 202 is still in the room, so the owner stays; only the fields of the one who
    // left are emptied.
    ASSERT_FALSE(
        segments.processMeetmeLeave(Event("MeetmeLeave", "SIP/201-0002"), channels, calls, Recorder()));
    EXPECT_TRUE(hung_up.empty());
    EXPECT_EQ(p1->MeetmeRoom, "");
    EXPECT_EQ(p1->MeetmeUserNum, "");

    // Now the owner would be alone, so the hangup is called once, with the owner's segment and not
    // with that of the one who left.
    ASSERT_FALSE(
        segments.processMeetmeLeave(Event("MeetmeLeave", "SIP/202-0003"), channels, calls, Recorder()));
    ASSERT_EQ(hung_up.size(), 1u);
    EXPECT_EQ(hung_up[0], admin);
    EXPECT_EQ(p2->MeetmeRoom, "");
}

TEST_F(MeetmeTest, ABridgeLeaveClearsTheRoomAndNeverHangsUp) {
    OpenRoom();
    ASSERT_FALSE(
        segments.processMeetmeLeave(Event("MeetmeLeave", "SIP/201-0002"), channels, calls, Recorder()));
    // The "Bridge/" prefix is taken off to find channel "SIP/202-0003". The room is as empty as in
    // the test before, but a leave reported this way must not hang up the owner.
    ASSERT_FALSE(segments.processMeetmeLeave(Event("MeetmeLeave", "Bridge/SIP/202-0003"), channels, calls,
                                             Recorder()));
    EXPECT_EQ(p2->MeetmeRoom, "");
    EXPECT_EQ(p2->MeetmeUserNum, "");
    EXPECT_TRUE(hung_up.empty());
}

TEST_F(MeetmeTest, LeaveFailures) {
    // The text names "SIP/9-1" without the prefix, so the prefix is removed before the lookup.
    EXPECT_EQ(segments.processMeetmeLeave(Event("MeetmeLeave", "Bridge/SIP/9-1"), channels, calls, Recorder())
                  .text(),
              "(processMeetmeLeave) (FindChannel) could not find any Channel with channelName = SIP/9-1");
    Track("SIP/202-0002", "202");
    EXPECT_EQ(
        segments.processMeetmeLeave(Event("MeetmeLeave", "SIP/202-0002"), channels, calls, Recorder()).text(),
        "(processMeetmeLeave) (Find) could not find any Segment with Channel = SIP/202-0002");
}

TEST_F(SegmentsTest, DeleteByPositionAndBySegment) {
    auto a = segments.CreateExtenSegment("1");
    auto b = segments.CreateExtenSegment("2");
    auto c = segments.CreateExtenSegment("3");
    // With three segments position 3 is one past the end and already refused, though the text says
    // "bigger".
    EXPECT_EQ(segments.Delete(3).text(), "(Delete) key index shouldn't be bigger than total Segments.");
    EXPECT_EQ(segments.Delete(-1).text(), "(Delete) key index shouldn't be less than zero.");
    ASSERT_EQ(segments.size(), 3u);

    // Removes the segment by identity, and the ones behind it move up: c goes from position 2 to
    // 1.
    ASSERT_FALSE(segments.DeleteSegment(b));
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0], a);
    EXPECT_EQ(segments[1], c);
    // The search error is passed on as it is, without the name of DeleteSegment in front.
    EXPECT_EQ(segments.DeleteSegment(b).text(), "(FindSegment) could not find any Segment");
    EXPECT_EQ(segments.DeleteSegment(nullptr).text(), "(Find) could not find any Segment with seg = nil");

    ASSERT_FALSE(segments.Delete(0));
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0], c);
}

}  // namespace
}  // namespace quodex::model
