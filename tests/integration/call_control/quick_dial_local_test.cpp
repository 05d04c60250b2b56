// A quick dial whose desk phone is reached through a Local channel, end to end against the
// simulated exchange in each way it reports a dial: Asterisk 11 (Dial events), Asterisk 13 and later
// with the DialBegin before the dialled phone's Ringing (SIP), and with the Ringing first (IAX2 on
// Asterisk 20). The clients see one call with the request's ID all the way; the server asks the
// exchange to hang up the request's Local pair once, and again only where the exchange still has it.
#include "call_control_fixture.hpp"

namespace quodex::testing {
namespace {

using namespace std::chrono_literals;

// The same quick dial on the server of the suite `Base`.
template <class Base>
class QuickDialLocal : public Base {
  protected:
    // 201 quick-dials 202 through Local/201@from-internal/n. `halves_asked_again`: whether the
    // exchange is asked again to hang up the ";1" half it already hung up, when 202's leg ends
    // after it (Asterisk 11 keeps that habit).
    void QuickDialThroughLocal(bool halves_asked_again) {
        auto console = this->Console();
        auto alice = this->Watch("201");
        const std::string req = "ql1";
        ASSERT_TRUE(alice.Send(R"({"Action":"Dial","Dial":"202","Via":"Phone","ReqID":")" + req + "\"}"));
        ASSERT_NE(this->NthAction("Originate"), "");
        EXPECT_EQ(this->Actions("Originate").at(0).Get("Channel"), "Local/201@from-internal/n");

        // 201's own phone rings for the request; the number waits as a placeholder.
        std::string own = this->WaitRinging("SIP/201");
        ASSERT_NE(own, "");
        auto list = alice.Until("201 Phone Dialing > 202 QuickDial Down");
        ASSERT_TRUE(list) << alice.Seen();
        EXPECT_EQ(list->at(0).id, req);
        EXPECT_EQ(list->at(0).calling->channel, own);

        // 201 answers; the ";1" half dials 202, whose phone rings and answers.
        ASSERT_TRUE(this->sim().AnswerChannel(own));
        std::string far = this->WaitRinging("SIP/202");
        ASSERT_NE(far, "");
        list = alice.Until("201 Phone Up > 202 Phone Ringing");
        ASSERT_TRUE(list) << alice.Seen();
        EXPECT_EQ(list->at(0).id, req);
        EXPECT_EQ(list->at(0).called->channel, far);
        ASSERT_TRUE(this->sim().AnswerChannel(far));
        list = alice.Until("201 Phone Up > 202 Phone Up");
        ASSERT_TRUE(list) << alice.Seen();
        EXPECT_EQ(list->at(0).id, req);
        EXPECT_EQ(list->at(0).calling->channel, own);
        EXPECT_EQ(list->at(0).called->channel, far);

        // 201 hangs up; the exchange takes the Local pair and 202 down with it.
        std::string one, two;
        for (const auto& c : this->sim().LiveChannels()) {
            if (c.snapshot.name.ends_with(";1")) one = c.snapshot.name;
            if (c.snapshot.name.ends_with(";2")) two = c.snapshot.name;
        }
        ASSERT_NE(one, "");
        ASSERT_NE(two, "");
        ASSERT_TRUE(this->sim().HangupChannel(own));
        EXPECT_TRUE(this->WaitGone(far));
        EXPECT_TRUE(alice.Until("")) << alice.Seen();

        // A later request marks the end of what the hang-ups could have sent to the exchange.
        ASSERT_TRUE(alice.Send(R"({"Action":"Dial","Dial":"203","Via":"Phone","ReqID":"ql2"})"));
        ASSERT_NE(this->NthAction("Originate", 2), "");
        std::vector<std::string> hangups;
        for (const auto& a : this->Actions("Hangup")) hangups.push_back(a.Get("Channel"));
        std::vector<std::string> want = {two, one};
        if (halves_asked_again) want.push_back(one);
        EXPECT_EQ(hangups, want);

        // Never a second call for the request, never a dial the server could not place, and no
        // report at all: this server has no CDR database, so the finished call's statements are
        // not run either.
        EXPECT_EQ(alice.Seen().find("; "), std::string::npos) << alice.Seen();
        EXPECT_EQ(NextError(*console, 1s), "");
    }
};

using QuickDialLocal13 = QuickDialLocal<CallControl>;
using QuickDialLocal11 = QuickDialLocal<CallControlAsterisk6>;

// Asterisk 13 events; every dialled phone reports its Ringing before its DialBegin.
class QuickDialLocalRingFirst : public QuickDialLocal<CallControlTest> {
  protected:
    static void SetUpTestSuite() {
        QuodexOptions o;
        o.exchange = RingingExchange(amisim::Dialect::kAsterisk13);
        o.exchange.ring_first = true;
        o.ami_debug = false;
        StartServer(std::move(o));
    }
    static void TearDownTestSuite() { StopServer(); }
};

TEST_F(QuickDialLocal13, OneCallFromRequestToHangUp) {
    QuickDialThroughLocal(false);
}

TEST_F(QuickDialLocalRingFirst, OneCallFromRequestToHangUp) {
    QuickDialThroughLocal(false);
}

TEST_F(QuickDialLocal11, OneCallFromRequestToHangUp) {
    QuickDialThroughLocal(true);
}

}  // namespace
}  // namespace quodex::testing
