// Collecting statements on the live call: which call a channel's statement belongs to, and what a
// leg that hung up adds.
#include <chrono>

#include "activecalls/model/call_model.hpp"
#include "cdr_fixture.hpp"
#include "configs/users_config.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quodex::cdr::testing {
namespace {

// Builds channels, legs and calls in a real call model, then adds SQL statements and reads them
// back from the call they landed on. AddSqlStmt starts from a channel: it goes through the
// channel's leg to the call, or, for a Local ;2 half without a leg, through the marker on the ;1
// half to a request id. PrintCDRData starts from a leg and a copy of the call, and writes to the
// live call with the same ID. Users are read in the constructor because making a leg needs them,
// and channels have to be added before a test can attach to them.
class CdrCollectionTest : public ::testing::Test {
  protected:
    CdrCollectionTest() {
        auto path = dir_.Write("users.cfg", "[201]\nExtension = 201\n[202]\nExtension = 202\n");
        quodex::testing::LogCapture quiet;
        // ASSERT macros cannot be used in a constructor, so a failed read is recorded and the test
        // goes on.
        EXPECT_FALSE(users_.Read(path.string()));
    }

    model::ChannelPtr Add(const std::string& name, const std::string& clidnum,
                          const std::string& clidname = "") {
        auto ch = Record(name, "uid-" + name);
        ch->Set("clidnum", clidnum);
        ch->Set("clidname", clidname);
        ch->Set("state", "Up");
        // Attach finds channels by name in this list, so a channel that is not appended here
        // cannot receive a statement.
        model_.CurrentChannels.Append(ch);
        return ch;
    }
    // 201 on a desk phone calls 202.
    void PlainCall() {
        auto a = model_.segments.CreateNewSegment(Add("SIP/201-00000001", "201"), users_);
        auto b = model_.segments.CreateNewSegment(Add("SIP/202-00000002", "202"), users_);
        ASSERT_FALSE(model_.calls.CreateNewCall(a.value, b.value));
    }
    // 201 called back on a mobile number through a Local pair, request R1, reaching 202.
    void CallBack() {
        auto local2 = Add("Local/0170@from-internal-0000000a;2", "201");
        // Added before the leg is made, because this half alone carries the marker. Its R1 becomes
        // the leg's request id and then the call's ID.
        Add("Local/0170@from-internal-0000000a;1", "201", "KivoMobilePhoneR1");
        auto leg = model_.segments.CreateNewSegmentLocal2(local2, Add("SIP/trunk-0000000b", "0170"),
                                                          model_.CurrentChannels, users_);
        ASSERT_TRUE(leg.ok()) << leg.err.text();
        auto b = model_.segments.CreateNewSegment(Add("SIP/202-0000000c", "202"), users_);
        ASSERT_FALSE(model_.calls.CreateNewCall(leg.value, b.value));
        // Looks at the last call, since PlainCall may have put one in front of it.
        ASSERT_EQ(model_.calls[model_.calls.size() - 1].ID, "R1");
    }
    Error Attach(const std::string& channel, const std::string& text) {
        auto ch = model_.CurrentChannels.FindChannel(channel);
        EXPECT_TRUE(ch.ok()) << channel;
        return AddSqlStmt(model_, ch.value, SqlStmt{text, {}});
    }
    std::vector<std::string> Texts(std::size_t pos = 0) {
        std::vector<std::string> out;
        for (const auto& s : model_.calls[pos].sqlStmts) out.push_back(s.text);
        return out;
    }

    FixedZone zone_;
    quodex::testing::TempDir dir_;
    configs::UsersConfig users_;
    model::CallModel model_;
};

// PlainCall has to run first: the checks expect its call at index 0 and the callback at index 1.
TEST_F(CdrCollectionTest, StatementGoesToTheCallOfTheChannelsLeg) {
    PlainCall();
    CallBack();
    ASSERT_FALSE(Attach("SIP/202-00000002", "device"));
    // Both Local halves and the trunk belong to one leg, so three different channels reach the
    // same call, in the order of attaching.
    ASSERT_FALSE(Attach("Local/0170@from-internal-0000000a;1", "first half"));
    ASSERT_FALSE(Attach("Local/0170@from-internal-0000000a;2", "second half"));
    ASSERT_FALSE(Attach("SIP/trunk-0000000b", "leg channel"));
    EXPECT_EQ(Texts(0), std::vector<std::string>{"device"});
    EXPECT_EQ(Texts(1), (std::vector<std::string>{"first half", "second half", "leg channel"}));
}

TEST_F(CdrCollectionTest, UntrackedLocalPairFindsItsCallByTheDeviceMarker) {
    CallBack();
    for (const std::string marker : {"KivoMobilePhone", "KivoWebPhone", "KivoIPPhone"}) {
        // Three characters after "Kivo" keep the channel names distinct: Mob, Web and IPP, as in
        // Local/9Mob@x-1;2.
        const std::string n = marker.substr(4, 3);
        Add("Local/9" + n + "@x-1;1", "201", marker + "R1");
        Add("Local/9" + n + "@x-1;2", "201");
        // This half has neither a leg nor a marker. The lookup has to go to its ;1 partner, strip
        // the marker and find the call by R1.
        ASSERT_FALSE(Attach("Local/9" + n + "@x-1;2", marker));
    }
    EXPECT_EQ(Texts(), (std::vector<std::string>{"KivoMobilePhone", "KivoWebPhone", "KivoIPPhone"}));
}

// Each channel breaks the lookup at a different step, and the text shows which one. The callback
// call is there so that a wrong match would have somewhere to land.
TEST_F(CdrCollectionTest, LookupFailuresNameTheChannel) {
    CallBack();
    Add("SIP/999-00000009", "999");
    Add("Local/7@x-1;1", "201", "Someone");
    Add("Local/7@x-1;2", "201");
    Add("Local/8@x-1;1", "201", "KivoWebPhoneR9");
    Add("Local/8@x-1;2", "201");
    auto lone = model_.segments.CreateNewSegment(Add("SIP/201-00000003", "201"), users_);
    // This leg has a request id, so its call is sought by ID. The leg of SIP/201-00000003 has none
    // and fails in a search by the leg instead.
    auto gone = model_.segments.CreateChannelSegment(Add("SIP/201-00000004", "201", "KivoIPPhoneR8"), users_);
    ASSERT_EQ(gone.value->ReqID, "R8");
    struct Case {
        const char* channel;
        const char* err;
    } cases[] = {
        {"SIP/999-00000009", "(AddSqlStmt) Could not find local1 channel for SIP/999-00000009"},
        {"Local/7@x-1;2",
         "(AddSqlStmt) (Channel = Local/7@x-1;2) (FindLocal2) could not find any Local2 Segment"},
        {"Local/8@x-1;2", "(AddSqlStmt) (Channel = Local/8@x-1;2) (FindID) no calls were found"},
        {"SIP/201-00000003", "(AddSqlStmt) (Channel = SIP/201-00000003) (Find) no calls were found"},
        {"SIP/201-00000004", "(AddSqlStmt) (Channel = SIP/201-00000004) (FindID) no calls were found"},
    };
    for (const auto& c : cases) EXPECT_EQ(Attach(c.channel, "x").text(), c.err);
    // A null channel is reported like one without a partner, with an empty name at the end of the
    // text.
    EXPECT_EQ(AddSqlStmt(model_, nullptr, SqlStmt{}).text(),
              "(AddSqlStmt) Could not find local1 channel for ");
    EXPECT_TRUE(model_.calls[0].sqlStmts.empty());
}

TEST_F(CdrCollectionTest, PrintCDRDataAddsTheLegAndMarksTheDevice) {
    CallBack();
    const model::KivoCall copy = model_.calls[0];
    const CdrLayout standard{false, "cdr"};
    auto now = std::chrono::system_clock::now();
    ASSERT_FALSE(PrintCDRData(model_, standard, copy.CallingParty, copy, now));
    // The same time value goes into both calls, so the statements can be compared for equality.
    EXPECT_EQ(model_.calls[0].sqlStmts, LegStmts(standard, *copy.CallingParty, copy, now).stmts);
    EXPECT_EQ(model_.calls[0].sqlStmts.size(), 2u);
    EXPECT_EQ(model_.calls[0].WhatDevices(), "Mobile");

    // A plain leg only marks the exchange's row: no device of the user took part through it.
    ASSERT_FALSE(PrintCDRData(model_, standard, copy.CalledParty, copy, now));
    // Two statements from the mobile leg plus one from this plain leg.
    EXPECT_EQ(model_.calls[0].sqlStmts.size(), 3u);
    EXPECT_TRUE(model_.calls[0].sqlStmts[2].text.starts_with("UPDATE IGNORE `cdr`"));
    EXPECT_EQ(model_.calls[0].devices, model::kDeviceMobile);
}

TEST_F(CdrCollectionTest, PrintCDRDataNeedsAChannelAndALiveCall) {
    CallBack();
    model::KivoCall copy = model_.calls[0];
    const CdrLayout standard{false, "cdr"};
    auto now = std::chrono::system_clock::now();

    // A copy of the leg, so that clearing its channel does not touch the live called party.
    auto channelless = copy.CalledParty->Copy();
    channelless->Channel = nullptr;
    // A leg without a channel, like a null leg, is no error: nothing is added.
    EXPECT_FALSE(PrintCDRData(model_, standard, channelless, copy, now));
    EXPECT_FALSE(PrintCDRData(model_, standard, nullptr, copy, now));
    EXPECT_TRUE(model_.calls[0].sqlStmts.empty());

    // Only the copy's ID changes. The live call is still R1, so the lookup by R2 fails even though
    // the leg itself belongs to a live call.
    copy.ID = "R2";
    EXPECT_EQ(PrintCDRData(model_, standard, copy.CallingParty, copy, now).text(),
              "(PrintCDRData) SIP/trunk-0000000b (FindID) no calls were found");
    EXPECT_TRUE(model_.calls[0].sqlStmts.empty());
}

}  // namespace
}  // namespace quodex::cdr::testing
