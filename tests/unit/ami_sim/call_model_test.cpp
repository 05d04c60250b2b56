// The simulated exchange's calls, seen from a manager client: the answers to call-control actions
// and the events that follow them, in both dialects.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ami_test_client.hpp"
#include "simulator.hpp"

namespace amisim {
namespace {

using namespace std::chrono_literals;
using testing::AmiClient;

// An upper bound for the polling waits, not a delay: each loop that uses it ends as soon as its
// condition holds, so a larger value costs time only when a test fails.
constexpr auto kWait = 5s;

// Each extension yields a desk phone, a mobile number, a web phone and an app peer: "201" gives
// SIP/201, 0170000201, SIP/webrtc201 and IAX2/KivoMobilePhone201. The tests spell these names out
// in their requests and expected events, so a change to a pattern here has to be carried into
// them.
std::vector<PbxUser> FourUsers() {
    std::vector<PbxUser> users;
    // The list holds C strings; declaring the loop variable as std::string converts each one,
    // which the concatenations with + below depend on.
    for (std::string ext : {"201", "202", "203", "204"}) {
        PbxUser u;
        u.extension = ext;
        u.name = "User " + ext;
        u.phone = "SIP/" + ext;
        u.mobile = "0170000" + ext;
        u.web_phones = {"SIP/webrtc" + ext};
        u.app_peers = {"IAX2/KivoMobilePhone" + ext};
        users.push_back(u);
    }
    return users;
}

// One line per event: its name and the headers that tell what happened, for comparing sequences.
std::string Summary(const std::vector<Header>& h) {
    // The event's name comes first and the other headers follow in the order of the list below,
    // whatever their order in the message. Uniqueid is left out on purpose of comparison: tests
    // that care about it look it up separately, so expected sequences can be written as fixed
    // text.
    std::string out = FindHeader(h, "Event");
    // This order fixes the wording of the expected strings in all the sequence tests. Response
    // stands before Reason, for example, so a completed originate reads "OriginateResponse
    // SIP/201-00000000 Success 4". A header added here shows up in every summary whose event
    // carries it.
    for (const char* name : {"SubEvent", "Bridgestate", "State", "Channel", "Destination", "DestChannel",
                             "Channel1", "Channel2", "ChannelStateDesc", "DialStatus", "Response", "Reason",
                             "Application", "UserEvent", "Meetme", "Usernum", "Conference", "Cause"}) {
        // A Newexten's ChannelStateDesc and a Hangup's only repeat what the sequence already shows.
        if (std::string(name) == "ChannelStateDesc" && FindHeader(h, "Event") != "Newstate" &&
            FindHeader(h, "Event") != "Newchannel")
            continue;
        // An absent or empty header adds nothing, not even a space. That is why the DialBegin of
        // an originated leg, which has an empty Channel, reads "DialBegin SIP/201-00000000": the
        // name shown there is its DestChannel.
        auto v = FindHeader(h, name);
        if (!v.empty()) out += " " + v;
    }
    return out;
}

// Returns the header names in message order, duplicates included. Summary reorders and drops
// headers, so the tests use this where the layout of an event is itself part of what they check.
std::vector<std::string> Names(const std::vector<Header>& h) {
    std::vector<std::string> out;
    for (const auto& [n, v] : h) out.push_back(n);
    return out;
}

// Holds one simulator and one logged-in client that receives its events. The helpers read a single
// stream in order, so each test has to consume events up to a known point before it sends its next
// action. Channel numbering starts again with each StartWith, which lets tests expect literal
// names such as SIP/201-00000000.
class CallModelTest : public ::testing::Test {
  protected:
    // May be called repeatedly in one test; each call replaces the simulator and then the client,
    // so table cases do not share channels or unread events. It returns void because the ASSERT_
    // macros require that of the function they stand in.
    void StartWith(Dialect dialect, std::function<void(Options&)> tune = {}) {
        Options options;
        options.pbx.dialect = dialect;
        options.pbx.users = FourUsers();
        // Short delays keep the suite quick. Tests that need a phone to stay ringing set
        // Outcome::kRing and answer it by hand, instead of racing against these times.
        options.pbx.answer_after = 5ms;
        options.pbx.no_answer_after = 20ms;
        // Runs after the defaults and before the simulator is built, so a test can override any of
        // them. The default argument is an empty std::function, and calling that would throw,
        // hence the check.
        if (tune) tune(options);
        sim_ = std::make_unique<Simulator>(options);
        port_ = sim_->Start();
        // Port 0 stands for a failed start; there is nothing to connect to in that case.
        ASSERT_NE(port_, 0);
        client_ = std::make_unique<AmiClient>(port_);
        // An AMI server sends its banner as soon as a client connects. It is read off first so
        // that the answer to the login is what LogIn gets to see.
        client_->Greeting();
        ASSERT_NE(client_->LogIn(testing::kWatcherLogin).find("Authentication accepted"), std::string::npos);
    }

    // Sends an action and returns its answer.
    std::string Act(const std::string& action) {
        // Takes the very next message as the answer, so no unread event may be waiting when this
        // is called; otherwise that event would be returned in its place. The tests meet this by
        // reading through the last event of the previous step first.
        client_->Write(action);
        return client_->ReadMessage();
    }

    // Events up to and including the first whose summary starts with `last`.
    std::vector<std::vector<Header>> EventsThrough(const std::string& last) {
        // Collects what has been read so far even on failure, so that the caller's comparison
        // still shows how far the sequence got.
        std::vector<std::vector<Header>> out;
        while (true) {
            auto message = client_->ReadMessage();
            // An empty message means that nothing more came. ADD_FAILURE marks the test as failed
            // without returning, which is allowed in a function that returns a value, unlike
            // ASSERT_.
            if (message.empty()) {
                ADD_FAILURE() << "no event " << last;
                return out;
            }
            out.push_back(ParseHeaders(message));
            // rfind with position 0 tests for a prefix. "Hangup" therefore stops at the first
            // hang-up of any channel, while "Hangup SIP/201-00000000" waits for that one. The
            // event that matches is part of the result, and whatever follows it stays unread.
            if (Summary(out.back()).rfind(last, 0) == 0) return out;
        }
    }

    // Also called with its result dropped, simply to bring the stream to a known event before the
    // next action is sent.
    std::vector<std::string> SummariesThrough(const std::string& last) {
        std::vector<std::string> out;
        for (const auto& e : EventsThrough(last)) out.push_back(Summary(e));
        return out;
    }

    // A call from `from` to `to` (extensions), answered and bridged; events read.
    std::pair<std::string, std::string> Connected(const std::string& from, const std::string& to, Dialect d) {
        // The call is placed through the simulator and not by an action, so there is no answer to
        // read: the first messages to arrive are the call's own events.
        auto caller = sim_->Call("SIP/" + from, to);
        EXPECT_FALSE(caller.empty());
        // Each dialect is read to the last event of its bridging. Asterisk 11 reports one "Bridge
        // Link" for both channels; in Asterisk 13 the callee enters the bridge first and the
        // caller second, so the caller's BridgeEnter is the one to wait for.
        auto events = EventsThrough(d == Dialect::kAsterisk11 ? "Bridge Link" : "BridgeEnter " + caller);
        std::string callee;
        // The simulator hands back the caller's name only, so the callee is found as the other
        // channel created in the events just read. For the first call of a simulator from 201 to
        // 202 the result is SIP/201-00000000 and SIP/202-00000001.
        for (const auto& e : events)
            if (FindHeader(e, "Event") == "Newchannel" && FindHeader(e, "Channel") != caller)
                callee = FindHeader(e, "Channel");
        return {caller, callee};
    }

    // Declared before client_, so it is destroyed after it: members go in reverse order, and the
    // client is gone before the simulator it is connected to.
    std::unique_ptr<Simulator> sim_;
    uint16_t port_ = 0;
    std::unique_ptr<AmiClient> client_;
};

// Rings the phone SIP/201 and, once it answers, sends it to extension 202. Async makes the answer
// say merely that the call is queued; the outcome follows in an OriginateResponse with the same
// ActionID, which contains spaces and angle brackets and must come back unchanged. Callerid is
// split into the name KivoIPPhone7 and the number 201.
const std::string kOriginate201To202 =
    "Action: Originate\r\nChannel: SIP/201/n\r\nCallerid: KivoIPPhone7 <201>\r\nExten: 202\r\nPriority: "
    "1\r\nContext: from-internal\r\nAsync: true\r\nVariable: AMPUSER=201,REALCALLERIDNUM=201\r\nActionID: "
    "Client-Request-KivoDial7 <201>\r\n\r\n";

// Asterisk sends a session only the classes its login asked for: the server's login leaves out
// "dialplan", so Newexten (and nothing else of this call) is missing from what it gets.
TEST_F(CallModelTest, EventsReachASessionOnlyInTheClassesItsLoginAskedFor) {
    StartWith(Dialect::kAsterisk13);
    // The second session has to be logged in before the call is placed, so that both sessions see
    // the call from its first event and their sequences can be compared.
    AmiClient server_like(port_);
    server_like.Greeting();
    ASSERT_NE(server_like.LogIn().find("Authentication accepted"), std::string::npos);
    auto caller = sim_->Call("SIP/201", "202");
    ASSERT_FALSE(caller.empty());
    auto all = SummariesThrough("BridgeEnter " + caller);
    // The expected sequence is derived from the one the watcher session received, with its
    // Newexten lines taken out. The test thus checks the filter alone and does not depend on the
    // exact events of a call.
    std::vector<std::string> expected;
    for (const auto& summary : all)
        if (summary.rfind("Newexten", 0) != 0) expected.push_back(summary);
    // Without at least one Newexten in the full sequence the two lists would be equal, and the
    // comparison below would prove nothing about classes.
    ASSERT_NE(expected.size(), all.size()) << "the call reports Newexten to a session that takes every class";
    std::vector<std::string> got;
    // Reads exactly as many messages as are expected. A Newexten that got through would take a
    // place and shift the rest, so the comparison would still fail; an empty message ends the loop
    // early and leaves the list too short.
    while (got.size() < expected.size()) {
        auto message = server_like.ReadMessage();
        if (message.empty()) break;
        got.push_back(Summary(ParseHeaders(message)));
    }
    EXPECT_EQ(got, expected);
}

// The call has two dials in a row. First the exchange itself rings 201 with no calling channel;
// when 201 answers, that channel runs Dial and becomes the caller of 202. The checks after the
// sequence address events by index, so an event inserted into the list moves the numbers used
// below.
TEST_F(CallModelTest, OriginateRingsTheDeskPhoneThenDialsTheExtensionAsterisk13) {
    StartWith(Dialect::kAsterisk13);
    EXPECT_EQ(Act(kOriginate201To202),
              "Response: Success\r\nActionID: Client-Request-KivoDial7 <201>\r\nMessage: "
              "Originate successfully queued\r\n\r\n");
    // The caller's BridgeEnter is the last event of the setup, so the stream is empty afterwards
    // and the Hangup action further down can read its own answer.
    auto events = EventsThrough("BridgeEnter SIP/201-00000000");
    std::vector<std::string> summaries;
    for (const auto& e : events) summaries.push_back(Summary(e));
    // In Asterisk 13 a DialEnd with ANSWER comes as soon as the phone is up, before the bridge
    // exists. Both legs show this pattern, but only the second names a calling channel and has a
    // DialState.
    EXPECT_EQ(summaries, (std::vector<std::string>{
                             "Newchannel SIP/201-00000000 Down",
                             "NewCallerid SIP/201-00000000",
                             "DialBegin SIP/201-00000000",
                             "Newstate SIP/201-00000000 Ringing",
                             "Newstate SIP/201-00000000 Up",
                             "DialEnd SIP/201-00000000 ANSWER",
                             "Newexten SIP/201-00000000 Dial",
                             "OriginateResponse SIP/201-00000000 Success 4",
                             "Newchannel SIP/202-00000001 Down",
                             "Newexten SIP/202-00000001 AppDial",
                             "NewCallerid SIP/202-00000001",
                             "DialBegin SIP/201-00000000 SIP/202-00000001",
                             "Newstate SIP/202-00000001 Ringing",
                             "DialState SIP/201-00000000 SIP/202-00000001 RINGING",
                             "Newstate SIP/202-00000001 Up",
                             "DialEnd SIP/201-00000000 SIP/202-00000001 ANSWER",
                             "BridgeCreate",
                             "BridgeEnter SIP/202-00000001",
                             "BridgeEnter SIP/201-00000000",
                         }));
    ASSERT_EQ(events.size(), summaries.size());
    // The snapshot every Asterisk 13 channel event carries, in Asterisk's order.
    EXPECT_EQ(Names(events[0]),
              (std::vector<std::string>{"Event", "Privilege", "Channel", "ChannelState", "ChannelStateDesc",
                                        "CallerIDNum", "CallerIDName", "ConnectedLineNum",
                                        "ConnectedLineName", "Language", "AccountCode", "Context", "Exten",
                                        "Priority", "Uniqueid", "Linkedid"}));
    // At its creation the originated channel has no caller id yet; the NewCallerid that follows
    // sets it from the request.
    EXPECT_EQ(FindHeader(events[0], "CallerIDName"), "<unknown>");
    // The originated leg carries the caller id of the Originate: the server's own marker.
    EXPECT_EQ(FindHeader(events[1], "CallerIDName"), "KivoIPPhone7");
    EXPECT_EQ(FindHeader(events[1], "CallerIDNum"), "201");
    EXPECT_EQ(FindHeader(events[2], "Channel"), "") << "an originate's dial has no calling channel";
    // The Newexten at index 6 marks 201 entering the dialplan at the place the Originate named.
    // Newexten calls the header Extension, where the channel snapshot says Exten.
    EXPECT_EQ(FindHeader(events[6], "Extension"), "202");
    EXPECT_EQ(FindHeader(events[6], "Context"), "from-internal");
    auto response = events[7];
    // Unique ids are not predictable in the test, so the one from the first Newchannel is taken
    // and compared with the later events of the call.
    auto uniqueid = FindHeader(events[0], "Uniqueid");
    // Compares the whole event, names, values and order. Context and Exten are where the call was
    // sent, and Channel is the real channel name. The request's "/n" is gone from it, while a
    // failed originate gives the requested text back.
    EXPECT_EQ(response, (std::vector<Header>{{"Event", "OriginateResponse"},
                                             {"Privilege", "call,all"},
                                             {"ActionID", "Client-Request-KivoDial7 <201>"},
                                             {"Response", "Success"},
                                             {"Channel", "SIP/201-00000000"},
                                             {"Context", "from-internal"},
                                             {"Exten", "202"},
                                             {"Reason", "4"},
                                             {"Uniqueid", uniqueid},
                                             {"CallerIDNum", "201"},
                                             {"CallerIDName", "KivoIPPhone7"}}));
    // Index 11 is the second dial, from 201 to 202. DialString holds the dialled part without the
    // technology, "202", whereas DestChannel is the full channel name.
    EXPECT_EQ(FindHeader(events[11], "DestChannel"), "SIP/202-00000001");
    EXPECT_EQ(FindHeader(events[11], "DialString"), "202");
    EXPECT_EQ(FindHeader(events[11], "CallerIDName"), "KivoIPPhone7");
    EXPECT_EQ(FindHeader(events[8], "Linkedid"), uniqueid) << "the dialled leg belongs to the caller's call";
    auto bridges = sim_->LiveBridges();
    // Fatal because the next line indexes the list. In each pair the caller stands first.
    ASSERT_EQ(bridges.size(), 1u);
    EXPECT_EQ(bridges[0], std::make_pair(std::string("SIP/201-00000000"), std::string("SIP/202-00000001")));

    // The far end hangs up; the caller is hung up with it.
    EXPECT_EQ(Act("Action: Hangup\r\nChannel: SIP/202-00000001\r\nActionID: h\r\n\r\n"),
              "Response: Success\r\nActionID: h\r\nMessage: Channel Hungup\r\n\r\n");
    // Both channels leave the bridge and the bridge is destroyed before either Hangup is sent. The
    // channel named in the action goes first, then its partner, both with cause 16.
    EXPECT_EQ(SummariesThrough("Hangup SIP/201-00000000"),
              (std::vector<std::string>{"BridgeLeave SIP/202-00000001", "BridgeLeave SIP/201-00000000",
                                        "BridgeDestroy", "Hangup SIP/202-00000001 16",
                                        "Hangup SIP/201-00000000 16"}));
    // Checked right after the last Hangup event has been read, so this also requires that the
    // exchange has dropped the channels by the time it reports them gone.
    EXPECT_TRUE(sim_->LiveChannels().empty());
    EXPECT_TRUE(sim_->LiveBridges().empty());
}

// Asterisk 13 and later: the channel a Dial() creates starts with a Newexten "AppDial" and the
// caller's name, and its Ringing comes before or after the DialBegin as the channel driver has it.
TEST_F(CallModelTest, DialledChannelStartsWithAppDialInEitherRingingOrder) {
    // The two sequences hold the same six events; only the fourth and fifth, DialBegin and the
    // Ringing state, change places.
    struct Case {
        bool ring_first;
        std::vector<std::string> want;
    } cases[] = {
        {false,
         {"Newchannel SIP/202-00000001 Down", "Newexten SIP/202-00000001 AppDial",
          "NewCallerid SIP/202-00000001", "DialBegin SIP/201-00000000 SIP/202-00000001",
          "Newstate SIP/202-00000001 Ringing", "DialState SIP/201-00000000 SIP/202-00000001 RINGING"}},
        {true,
         {"Newchannel SIP/202-00000001 Down", "Newexten SIP/202-00000001 AppDial",
          "NewCallerid SIP/202-00000001", "Newstate SIP/202-00000001 Ringing",
          "DialBegin SIP/201-00000000 SIP/202-00000001",
          "DialState SIP/201-00000000 SIP/202-00000001 RINGING"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ring_first ? "ringing first" : "DialBegin first");
        // Capturing c by reference is fine here since StartWith runs the function before it
        // returns.
        StartWith(Dialect::kAsterisk13, [&](Options& o) {
            o.pbx.ring_first = c.ring_first;
            // With kRing every phone rings until it is answered by hand. That stops 202 at the
            // point under test, and it also means that the originated leg on 201 has to be
            // answered below before 202 is dialled at all.
            o.pbx.default_outcome = Outcome::kRing;
        });
        Act(kOriginate201To202);
        // AnswerChannel accepts a ringing channel only, so the test waits for this state before it
        // answers.
        auto own = EventsThrough("Newstate SIP/201-00000000 Ringing");
        ASSERT_FALSE(own.empty());
        EXPECT_EQ(Summary(own.back()), "Newstate SIP/201-00000000 Ringing")
            << "the originated leg keeps its order";
        ASSERT_TRUE(sim_->AnswerChannel("SIP/201-00000000"));
        // Skips the rest of the first leg. The next event is then the Newchannel of 202, which has
        // to be the first element of the compared sequence.
        EventsThrough("OriginateResponse");
        // DialState is the last of the six events in both orders, so one stop condition serves
        // both cases.
        auto events = EventsThrough("DialState");
        std::vector<std::string> got;
        for (const auto& e : events) got.push_back(Summary(e));
        EXPECT_EQ(got, c.want);
        ASSERT_EQ(events.size(), c.want.size());
        const auto& appdial = events[1];
        // An AppDial entry is not a step of the dialplan: it names the dialled extension but has
        // an empty context, and its data is a fixed text.
        EXPECT_EQ(FindHeader(appdial, "AppData"), "(Outgoing Line)");
        EXPECT_EQ(FindHeader(appdial, "Extension"), "202");
        EXPECT_EQ(FindHeader(appdial, "Context"), "");
        // The Originate's caller-id name reaches the far phone.
        EXPECT_EQ(FindHeader(appdial, "CallerIDName"), "KivoIPPhone7");
        EXPECT_EQ(FindHeader(events[2], "CallerIDName"), "KivoIPPhone7");
        // The far leg's caller id is mixed: the name is the one given in the Originate, the number
        // is the leg's own extension, 202.
        EXPECT_EQ(FindHeader(events[2], "CallerIDNum"), "202");
        // DialBegin is at index 4 when the ringing comes first and at index 3 otherwise. Its
        // DestChannelStateDesc is a snapshot taken at that moment, so it must say Ringing in the
        // first case and Down in the second.
        auto dial = c.ring_first ? events[4] : events[3];
        EXPECT_EQ(FindHeader(dial, "DestChannelStateDesc"), c.ring_first ? "Ringing" : "Down");
        EXPECT_EQ(FindHeader(dial, "DialString"), "202");
        EXPECT_EQ(FindHeader(dial, "DestCallerIDName"), "KivoIPPhone7");
    }
}

// The same call in the older dialect is shorter: the originated leg has no dial events of its own,
// there is no AppDial and no DialState, dialling is one Dial event with a SubEvent, and a single
// Bridge event names both channels.
TEST_F(CallModelTest, OriginateRingsTheDeskPhoneThenDialsTheExtensionAsterisk11) {
    StartWith(Dialect::kAsterisk11);
    // The answer is read but not compared, as the Asterisk 13 test covers it; reading it keeps it
    // out of the events below.
    Act(kOriginate201To202);
    auto events = EventsThrough("Bridge Link");
    std::vector<std::string> summaries;
    for (const auto& e : events) summaries.push_back(Summary(e));
    EXPECT_EQ(summaries, (std::vector<std::string>{
                             "Newchannel SIP/201-00000000 Down",
                             "NewCallerid SIP/201-00000000",
                             "Newstate SIP/201-00000000 Ringing",
                             "Newstate SIP/201-00000000 Up",
                             "Newexten SIP/201-00000000 Dial",
                             "OriginateResponse SIP/201-00000000 Success 4",
                             "Newchannel SIP/202-00000001 Down",
                             "Dial Begin SIP/201-00000000 SIP/202-00000001",
                             "Newstate SIP/202-00000001 Ringing",
                             "Newstate SIP/202-00000001 Up",
                             "Bridge Link SIP/201-00000000 SIP/202-00000001",
                         }));
    ASSERT_EQ(events.size(), summaries.size());
    // This dialect has a shorter Newchannel with no connected line, language, priority or
    // Linkedid, and it puts Exten before Context, the reverse of Asterisk 13.
    EXPECT_EQ(Names(events[0]), (std::vector<std::string>{"Event", "Privilege", "Channel", "ChannelState",
                                                          "ChannelStateDesc", "CallerIDNum", "CallerIDName",
                                                          "AccountCode", "Exten", "Context", "Uniqueid"}));
    // Asterisk 11 names the phone by its own caller id first, then takes the Originate's.
    EXPECT_EQ(FindHeader(events[0], "CallerIDName"), "User 201");
    EXPECT_EQ(events[1],
              (std::vector<Header>{{"Event", "NewCallerid"},
                                   {"Privilege", "call,all"},
                                   {"Channel", "SIP/201-00000000"},
                                   {"CallerIDNum", "201"},
                                   {"CallerIDName", "KivoIPPhone7"},
                                   {"Uniqueid", FindHeader(events[0], "Uniqueid")},
                                   {"CID-CallingPres", "0 (Presentation Allowed, Not Screened)"}}));
    // The spelling matters to clients that match names exactly: here it is UniqueID, DestUniqueID
    // and Dialstring, against Uniqueid in Newchannel and DialString in Asterisk 13. The two ids
    // must be those of the Newchannel events at index 0 and 6.
    EXPECT_EQ(events[7], (std::vector<Header>{{"Event", "Dial"},
                                              {"Privilege", "call,all"},
                                              {"SubEvent", "Begin"},
                                              {"Channel", "SIP/201-00000000"},
                                              {"Destination", "SIP/202-00000001"},
                                              {"CallerIDNum", "201"},
                                              {"CallerIDName", "KivoIPPhone7"},
                                              {"ConnectedLineNum", "202"},
                                              {"ConnectedLineName", "User 202"},
                                              {"UniqueID", FindHeader(events[0], "Uniqueid")},
                                              {"DestUniqueID", FindHeader(events[6], "Uniqueid")},
                                              {"Dialstring", "202"}}));
    EXPECT_EQ(Names(events[10]),
              (std::vector<std::string>{"Event", "Privilege", "Bridgestate", "Bridgetype", "Channel1",
                                        "Channel2", "Uniqueid1", "Uniqueid2", "CallerID1", "CallerID2"}));

    // The caller hangs up: the bridge ends, the Dial reports its end, the callee follows.
    ASSERT_TRUE(sim_->HangupChannel("SIP/201-00000000"));
    // In this dialect the Dial lasts as long as the call, so its End with ANSWER comes at the
    // hang-up and not at the answer. It stands between the Unlink and the first Hangup.
    EXPECT_EQ(SummariesThrough("Hangup SIP/202-00000001"),
              (std::vector<std::string>{"Bridge Unlink SIP/201-00000000 SIP/202-00000001",
                                        "Dial End SIP/201-00000000 ANSWER", "Hangup SIP/201-00000000 16",
                                        "Hangup SIP/202-00000001 16"}));
}

// The answer to the action is Success in each case, since it reports only that the request was
// queued. The failure shows in the OriginateResponse, whose Reason is 5 for busy, 3 for no answer
// and 0 for a device that does not exist.
TEST_F(CallModelTest, OriginateFailuresEndInAFailedOriginateResponse) {
    struct Case {
        const char* name;
        Dialect dialect;
        // The text sent as the request's Channel. A failed OriginateResponse repeats it as it was
        // sent, "SIP/203/n" for example, and not the name of the channel that was tried.
        std::string channel;
        // Busy ends with cause 17 and no answer with 19. An unknown device gets no channel, so its
        // OriginateResponse is the sole event. In the Local case cause 17 travels back along the
        // chain: the trunk hangs up first, then half ;2 that dialled it, then half ;1 that the
        // originate was waiting on.
        std::vector<std::string> want;
    } cases[] = {
        {"busy desk phone, Asterisk 13",
         Dialect::kAsterisk13,
         "SIP/203/n",
         {"Newchannel SIP/203-00000000 Down", "NewCallerid SIP/203-00000000", "DialBegin SIP/203-00000000",
          "Newstate SIP/203-00000000 Ringing", "DialEnd SIP/203-00000000 BUSY", "Hangup SIP/203-00000000 17",
          "OriginateResponse SIP/203/n Failure 5"}},
        {"busy desk phone, Asterisk 11",
         Dialect::kAsterisk11,
         "SIP/203/n",
         {"Newchannel SIP/203-00000000 Down", "NewCallerid SIP/203-00000000",
          "Newstate SIP/203-00000000 Ringing", "Hangup SIP/203-00000000 17",
          "OriginateResponse SIP/203/n Failure 5"}},
        {"no answer",
         Dialect::kAsterisk11,
         "SIP/204",
         {"Newchannel SIP/204-00000000 Down", "NewCallerid SIP/204-00000000",
          "Newstate SIP/204-00000000 Ringing", "Hangup SIP/204-00000000 19",
          "OriginateResponse SIP/204 Failure 3"}},
        {"unknown device", Dialect::kAsterisk13, "SIP/999", {"OriginateResponse SIP/999 Failure 0"}},
        {"mobile number that is busy, through a Local pair",
         Dialect::kAsterisk11,
         "Local/0170000203@from-internal/n",
         {"Newchannel Local/0170000203@from-internal-00000000;1 Down",
          "Newchannel Local/0170000203@from-internal-00000000;2 Ring",
          "NewCallerid Local/0170000203@from-internal-00000000;1",
          "LocalBridge Local/0170000203@from-internal-00000000;1 Local/0170000203@from-internal-00000000;2",
          "Newexten Local/0170000203@from-internal-00000000;2 Dial", "Newchannel SIP/trunk-00000001 Down",
          "Dial Begin Local/0170000203@from-internal-00000000;2 SIP/trunk-00000001",
          "Newstate SIP/trunk-00000001 Ringing", "Newstate Local/0170000203@from-internal-00000000;1 Ringing",
          "Hangup SIP/trunk-00000001 17", "Dial End Local/0170000203@from-internal-00000000;2 BUSY",
          "Hangup Local/0170000203@from-internal-00000000;2 17",
          "Hangup Local/0170000203@from-internal-00000000;1 17",
          "OriginateResponse Local/0170000203@from-internal/n Failure 5"}},
    };
    for (const auto& c : cases) {
        StartWith(c.dialect, [](Options& o) {
            // The keys are of two kinds: a device name for the desk phones, and the dialled number
            // for the mobile, whose own channel is just a trunk and says nothing about who is
            // called.
            o.pbx.outcomes = {
                {"SIP/203", Outcome::kBusy}, {"SIP/204", Outcome::kNoAnswer}, {"0170000203", Outcome::kBusy}};
        });
        EXPECT_EQ(
            Act("Action: Originate\r\nChannel: " + c.channel +
                "\r\nCallerid: KivoMobilePhone3 <203>\r\nExten: 201\r\nContext: from-internal\r\nAsync: "
                "true\r\nActionID: o1\r\n\r\n"),
            "Response: Success\r\nActionID: o1\r\nMessage: Originate successfully queued\r\n\r\n")
            << c.name;
        auto events = EventsThrough("OriginateResponse");
        std::vector<std::string> got;
        for (const auto& e : events) got.push_back(Summary(e));
        EXPECT_EQ(got, c.want) << c.name;
        // No channel survived the attempt, so the event carries the literal text "<null>" where a
        // successful one has the channel's id. The caller id of the request is still reported.
        EXPECT_EQ(FindHeader(events.back(), "Uniqueid"), "<null>") << c.name;
        EXPECT_EQ(FindHeader(events.back(), "CallerIDName"), "KivoMobilePhone3") << c.name;
        EXPECT_TRUE(sim_->LiveChannels().empty()) << c.name;
    }
}

// A Local channel comes as two halves joined back to back. Half ;2 runs the dialplan for the
// mobile number and dials the trunk; half ;1 is the originated channel and goes on to extension
// 202 once the mobile has answered.
TEST_F(CallModelTest, OriginateOfALocalPairDialsFromBothHalves) {
    StartWith(Dialect::kAsterisk11);
    Act("Action: Originate\r\nChannel: Local/0170000201@from-internal/n\r\nCallerid: KivoMobilePhone9 "
        "<201>\r\nExten: 202\r\nPriority: 1\r\nContext: from-internal\r\nAsync: true\r\nActionID: "
        "Client-Request-KivoDial9 <201>\r\n\r\n");
    // The halves share one number of the channel counter. The trunk therefore becomes 00000001 and
    // the phone SIP/202 becomes 00000002.
    const std::string one = "Local/0170000201@from-internal-00000000;1";
    const std::string two = "Local/0170000201@from-internal-00000000;2";
    // Half ;2 is bridged to the trunk earlier in the same sequence, so the channel name is needed
    // in the stop condition; a plain "Bridge Link" would end the reading there.
    auto events = EventsThrough("Bridge Link " + one);
    std::vector<std::string> got;
    for (const auto& e : events) got.push_back(Summary(e));
    // States pass through the pair from the far end. The trunk's Ringing makes ;1 ring; its Up
    // first brings up ;2 and their bridge, then ;1, and only after that does the originate count
    // as answered and 202 get dialled.
    EXPECT_EQ(got, (std::vector<std::string>{
                       "Newchannel " + one + " Down",
                       "Newchannel " + two + " Ring",
                       "NewCallerid " + one,
                       "LocalBridge " + one + " " + two,
                       "Newexten " + two + " Dial",
                       "Newchannel SIP/trunk-00000001 Down",
                       "Dial Begin " + two + " SIP/trunk-00000001",
                       "Newstate SIP/trunk-00000001 Ringing",
                       "Newstate " + one + " Ringing",
                       "Newstate SIP/trunk-00000001 Up",
                       "Newstate " + two + " Up",
                       "Bridge Link " + two + " SIP/trunk-00000001",
                       "Newstate " + one + " Up",
                       "Newexten " + one + " Dial",
                       "OriginateResponse " + one + " Success 4",
                       "Newchannel SIP/202-00000002 Down",
                       "Dial Begin " + one + " SIP/202-00000002",
                       "Newstate SIP/202-00000002 Ringing",
                       "Newstate SIP/202-00000002 Up",
                       "Bridge Link " + one + " SIP/202-00000002",
                   }));
    EXPECT_EQ(FindHeader(events[3], "LocalOptimization"), "No") << "/n keeps the pair";
    EXPECT_EQ(FindHeader(events[6], "Dialstring"), "trunk/0170000201");
    EXPECT_EQ(FindHeader(events[6], "CallerIDName"), "KivoMobilePhone9");
    EXPECT_EQ(FindHeader(events[14], "ActionID"), "Client-Request-KivoDial9 <201>");
    // The four channels are both halves, the trunk and SIP/202; the two bridges are ;2 with the
    // trunk and ;1 with SIP/202.
    EXPECT_EQ(sim_->LiveChannels().size(), 4u);
    EXPECT_EQ(sim_->LiveBridges().size(), 2u);

    // The mobile hangs up: the whole chain goes down.
    ASSERT_TRUE(sim_->HangupChannel("SIP/trunk-00000001"));
    // The hang-up has to pass through two bridges and the joined halves, so the test polls for an
    // empty exchange instead of checking once.
    ASSERT_TRUE(sim_->Exchange().WaitFor([](const auto& live) { return live.empty(); }, kWait));
}

// A channel sent to "wait" in OnHold raises a UserEvent with its own name and id, and then stays
// up. A client can use that event to learn which new channel belongs to its request.
TEST_F(CallModelTest, OriginateToWaitRaisesTheCallSwitchUserEvent) {
    for (auto dialect : {Dialect::kAsterisk11, Dialect::kAsterisk13}) {
        StartWith(dialect);
        Act("Action: Originate\r\nChannel: SIP/webrtc201\r\nCallerid: KivoWebPhone55 <201>\r\nExten: "
            "wait\r\nPriority: 1\r\nContext: OnHold\r\nAsync: true\r\nActionID: Client-Request-KivoSwitch55 "
            "<201>\r\n\r\n");
        // The Newexten for this step has the summary "Newexten SIP/webrtc201-00000000 UserEvent",
        // but the match is on the start of the text, so reading goes on to the event itself.
        auto events = EventsThrough("UserEvent");
        ASSERT_GE(events.size(), 3u);
        // The checks count from the end because the dialects send different numbers of events
        // while the phone rings. The size check above keeps n - 3 from wrapping around.
        auto n = events.size();
        EXPECT_EQ(Summary(events[n - 3]), "Newexten SIP/webrtc201-00000000 UserEvent");
        EXPECT_EQ(FindHeader(events[n - 3], "Extension"), "wait");
        EXPECT_EQ(Summary(events[n - 2]), "OriginateResponse SIP/webrtc201-00000000 Success 4");
        auto user_event = events[n - 1];
        EXPECT_EQ(FindHeader(user_event, "Channel"), "SIP/webrtc201-00000000");
        EXPECT_EQ(FindHeader(user_event, "UserEvent"), "KivoCallSwitch");
        EXPECT_EQ(FindHeader(user_event, "Uniqueid"), FindHeader(events[0], "Uniqueid"));
        EXPECT_EQ(FindHeader(user_event, "Privilege"), "user,all");
        // Asterisk 11 sends just the id and the channel with the user event. Asterisk 13 puts the
        // channel's snapshot in front, which moves UserEvent to the end and brings the caller id
        // along.
        if (dialect == Dialect::kAsterisk11) {
            EXPECT_EQ(Names(user_event),
                      (std::vector<std::string>{"Event", "Privilege", "UserEvent", "Uniqueid", "Channel"}));
        } else {
            EXPECT_EQ(Names(user_event).back(), "UserEvent");
            EXPECT_EQ(FindHeader(user_event, "CallerIDName"), "KivoWebPhone55");
        }
        auto waiting = sim_->Exchange().Find("SIP/webrtc201-00000000");
        ASSERT_TRUE(waiting);
        EXPECT_EQ(waiting->location, "OnHold/wait");
        // State 6 is Asterisk's number for a channel that is up: the phone was answered and is
        // held at this place in the dialplan.
        EXPECT_EQ(waiting->snapshot.state, 6);
    }
}

// One action moves both parties of a call: the callee to music on hold and the caller to an
// extension that hangs it up. Both leave the bridge before either enters its new place, so neither
// is hung up merely because its partner left.
TEST_F(CallModelTest, RedirectWithExtraSendsOneToHoldAndTheOtherToHangup) {
    for (auto dialect : {Dialect::kAsterisk11, Dialect::kAsterisk13}) {
        StartWith(dialect);
        auto [caller, callee] = Connected("201", "202", dialect);
        EXPECT_EQ(Act("Action: Redirect\r\nChannel: " + callee +
                      "\r\nExten: hold\r\nPriority: 1\r\nContext: OnHold\r\nExtraChannel: " + caller +
                      "\r\nExtraExten: Hangup\r\nExtraPriority: 1\r\nExtraContext: Hangup\r\nActionID: "
                      "Client-Request-Hold\r\n\r\n"),
                  "Response: Success\r\nActionID: Client-Request-Hold\r\nMessage: Dual Redirect "
                  "successful\r\n\r\n");
        // The caller's Hangup is the last event, after the callee's music has started; stopping
        // there leaves the stream empty for the second half of the test.
        auto got = SummariesThrough("Hangup " + caller);
        std::vector<std::string> want;
        if (dialect == Dialect::kAsterisk11) {
            // In Asterisk 11 the music event is "MusicOnHold" with a State header, hence
            // "MusicOnHold Start" with a space. Asterisk 13 has separate events, MusicOnHoldStart
            // and MusicOnHoldStop.
            want = {"Bridge Unlink " + caller + " " + callee,
                    "Dial End " + caller + " ANSWER",
                    "Newexten " + callee + " MusicOnHold",
                    "Newexten " + caller + " Hangup",
                    "MusicOnHold Start " + callee,
                    "Hangup " + caller + " 16"};
        } else {
            want = {"BridgeLeave " + callee,
                    "BridgeLeave " + caller,
                    "BridgeDestroy",
                    "Newexten " + callee + " MusicOnHold",
                    "Newexten " + caller + " Hangup",
                    "MusicOnHoldStart " + callee,
                    "Hangup " + caller + " 16"};
        }
        EXPECT_EQ(got, want);
        auto live = sim_->LiveChannels();
        // The held channel must survive alone, and a single element has to exist before live[0] is
        // read.
        ASSERT_EQ(live.size(), 1u);
        EXPECT_EQ(live[0].snapshot.name, callee);
        EXPECT_TRUE(live[0].on_hold);
        EXPECT_EQ(live[0].location, "OnHold/hold");
        EXPECT_EQ(live[0].bridged_with, "");

        // A held channel that hangs up stops its music first.
        ASSERT_TRUE(sim_->HangupChannel(callee));
        EXPECT_EQ(SummariesThrough("Hangup"),
                  (std::vector<std::string>{dialect == Dialect::kAsterisk11 ? "MusicOnHold Stop " + callee
                                                                            : "MusicOnHoldStop " + callee,
                                            "Hangup " + callee + " 16"}));
    }
}

// Without ExtraChannel only the named channel moves. The old callee turns into the caller of 203,
// while the former caller stays up with no partner.
TEST_F(CallModelTest, RedirectWithoutExtraLeavesThePartnerAloneAndTransfersToAnExtension) {
    StartWith(Dialect::kAsterisk13);
    auto [caller, callee] = Connected("201", "202", Dialect::kAsterisk13);
    // A blind transfer: the far party dials 203.
    EXPECT_EQ(Act("Action: Redirect\r\nChannel: " + callee +
                  "\r\nExten: 203\r\nPriority: 1\r\nContext: from-internal\r\nActionID: r\r\n\r\n"),
              "Response: Success\r\nActionID: r\r\nMessage: Redirect successful\r\n\r\n");
    // The moved channel now has the caller's role, so it enters the new bridge last, after
    // SIP/203-00000002. The number 2 shows that the channel counter runs on from the first call.
    auto got = SummariesThrough("BridgeEnter " + callee);
    EXPECT_EQ(got, (std::vector<std::string>{
                       "BridgeLeave " + callee, "BridgeLeave " + caller, "BridgeDestroy",
                       "Newexten " + callee + " Dial", "Newchannel SIP/203-00000002 Down",
                       "Newexten SIP/203-00000002 AppDial", "NewCallerid SIP/203-00000002",
                       "DialBegin " + callee + " SIP/203-00000002", "Newstate SIP/203-00000002 Ringing",
                       "DialState " + callee + " SIP/203-00000002 RINGING", "Newstate SIP/203-00000002 Up",
                       "DialEnd " + callee + " SIP/203-00000002 ANSWER", "BridgeCreate",
                       "BridgeEnter SIP/203-00000002", "BridgeEnter " + callee}));
    auto first = sim_->Exchange().Find(caller);
    ASSERT_TRUE(first) << "the partner that was not moved stays";
    EXPECT_EQ(first->bridged_with, "");
    EXPECT_EQ(sim_->Exchange().Find(callee)->bridged_with, "SIP/203-00000002");
}

// The redirect names only the place "Conference"; which room to join is read from the variable
// MEETME_ROOMNUM of each channel. It therefore has to be set on both channels before they are
// moved.
TEST_F(CallModelTest, RedirectToConferenceJoinsTheRoomOfMeetmeRoomnum) {
    for (auto dialect : {Dialect::kAsterisk11, Dialect::kAsterisk13}) {
        StartWith(dialect);
        auto [caller, callee] = Connected("201", "202", dialect);
        for (const auto& ch : {callee, caller})
            EXPECT_EQ(Act("Action: Setvar\r\nChannel: " + ch +
                          "\r\nVariable: MEETME_ROOMNUM\r\nValue: 201\r\n\r\n"),
                      "Response: Success\r\nMessage: Variable Set\r\n\r\n");
        // Reads the variable back from the channel it was set on. The ActionID is the channel
        // name, as a client may use it to match the answer to a channel, and it must be returned
        // as sent.
        EXPECT_EQ(Act("Action: Getvar\r\nChannel: " + callee +
                      "\r\nVariable: MEETME_ROOMNUM\r\nActionID: " + callee + "\r\n\r\n"),
                  "Response: Success\r\nActionID: " + callee +
                      "\r\nVariable: MEETME_ROOMNUM\r\nValue: 201\r\n\r\n");
        EXPECT_EQ(
            Act("Action: Redirect\r\nChannel: " + callee +
                "\r\nExten: Conference\r\nPriority: 1\r\nContext: Conference\r\nExtraChannel: " + caller +
                "\r\nExtraExten: Conference\r\nExtraPriority: 1\r\nExtraContext: Conference\r\nActionID: "
                "Client-Request-StartConference\r\n\r\n"),
            "Response: Success\r\nActionID: Client-Request-StartConference\r\nMessage: Dual Redirect "
            "successful\r\n\r\n");
        // The channel named first in the redirect joins first, so the join of the extra channel
        // marks the end of the sequence.
        auto events = EventsThrough("MeetmeJoin " + caller);
        // Only the joins are compared, since the bridge teardown in front of them differs between
        // the dialects. Each line ends in the room and the member number: 1 for the callee, 2 for
        // the caller.
        std::vector<std::string> joins;
        for (const auto& e : events)
            if (FindHeader(e, "Event") == "MeetmeJoin") joins.push_back(Summary(e));
        EXPECT_EQ(joins, (std::vector<std::string>{"MeetmeJoin " + callee + " 201 1",
                                                   "MeetmeJoin " + caller + " 201 2"}));
        EXPECT_EQ(FindHeader(events.back(), "Uniqueid"), sim_->Exchange().Find(caller)->snapshot.uniqueid);
        EXPECT_EQ(sim_->Exchange().Find(callee)->meetme_room, "201");

        // Leaving the room is reported before the hang-up.
        ASSERT_TRUE(sim_->HangupChannel(callee));
        // The leave event repeats the member number given at the join, so a client can pair the
        // two.
        EXPECT_EQ(SummariesThrough("Hangup"),
                  (std::vector<std::string>{"MeetmeLeave " + callee + " 201 1", "Hangup " + callee + " 16"}));
        EXPECT_TRUE(sim_->Exchange().Find(caller)) << "the other member stays in the room";
    }
}

// ConfBridge instead of MeetMe: its events with their real headers, and the Bridge action
// refused for a member, which leaves by a Redirect instead.
TEST_F(CallModelTest, ConfBridgeRoomsStartJoinLeaveAndEnd) {
    StartWith(Dialect::kAsterisk13,
              [](Options& o) { o.pbx.conference = amisim::ConferenceApp::kConfBridge; });
    auto [caller, callee] = Connected("201", "202", Dialect::kAsterisk13);
    for (const auto& ch : {callee, caller})
        Act("Action: Setvar\r\nChannel: " + ch + "\r\nVariable: MEETME_ROOMNUM\r\nValue: 201\r\n\r\n");
    Act("Action: Redirect\r\nChannel: " + callee +
        "\r\nExten: Conference\r\nPriority: 1\r\nContext: "
        "Conference\r\nExtraChannel: " +
        caller +
        "\r\nExtraExten: Conference\r\nExtraPriority: 1\r\n"
        "ExtraContext: Conference\r\n\r\n");
    auto events = EventsThrough("ConfbridgeJoin " + caller);
    // Keeps the conference events and the Newexten of the conference step, and drops the teardown
    // of the old bridge. For Newexten the application data is added, because that is where the
    // room number shows, as in "ConfBridge 201".
    std::vector<std::string> room;
    for (const auto& e : events) {
        auto name = FindHeader(e, "Event");
        if (name.rfind("Confbridge", 0) == 0 ||
            (name == "Newexten" && FindHeader(e, "Context") == "Conference"))
            room.push_back(Summary(e) + (name == "Newexten" ? " " + FindHeader(e, "AppData") : ""));
    }
    // Both channels enter the dialplan step before the room starts. The start is reported once,
    // ahead of the first join, and not again for the second member.
    EXPECT_EQ(room, (std::vector<std::string>{"Newexten " + callee + " ConfBridge 201",
                                              "Newexten " + caller + " ConfBridge 201", "ConfbridgeStart 201",
                                              "ConfbridgeJoin " + callee + " 201",
                                              "ConfbridgeJoin " + caller + " 201"}));
    // The header block of the bridge comes first, then the usual channel snapshot, then the
    // member's Admin and Muted flags.
    EXPECT_EQ(Names(events.back()), (std::vector<std::string>{"Event",
                                                              "Privilege",
                                                              "Conference",
                                                              "BridgeUniqueid",
                                                              "BridgeType",
                                                              "BridgeTechnology",
                                                              "BridgeCreator",
                                                              "BridgeName",
                                                              "BridgeNumChannels",
                                                              "BridgeVideoSourceMode",
                                                              "Channel",
                                                              "ChannelState",
                                                              "ChannelStateDesc",
                                                              "CallerIDNum",
                                                              "CallerIDName",
                                                              "ConnectedLineNum",
                                                              "ConnectedLineName",
                                                              "Language",
                                                              "AccountCode",
                                                              "Context",
                                                              "Exten",
                                                              "Priority",
                                                              "Uniqueid",
                                                              "Linkedid",
                                                              "Admin",
                                                              "Muted"}));
    // The count includes the member that is joining.
    EXPECT_EQ(FindHeader(events.back(), "BridgeNumChannels"), "2");

    // The refusal names Channel1, although both channels are in the room. It has to leave them
    // where they are, which the next check confirms.
    EXPECT_EQ(
        Act("Action: Bridge\r\nChannel1: " + callee + "\r\nChannel2: " + caller + "\r\nActionID: b\r\n\r\n"),
        "Response: Error\r\nActionID: b\r\nMessage: Unable to add Channel1 to bridge: " + callee +
            "\r\n\r\n");
    EXPECT_EQ(sim_->Exchange().Find(callee)->meetme_room, "201") << "a refused Bridge moves nobody";

    // Out by a Redirect; the last one out ends the room.
    Act("Action: Redirect\r\nChannel: " + callee +
        "\r\nExten: hold\r\nPriority: 1\r\nContext: OnHold\r\n"
        "ExtraChannel: " +
        caller + "\r\nExtraExten: hold\r\nExtraPriority: 1\r\nExtraContext: OnHold\r\n\r\n");
    // The vector is used again for the way out, so the lines of the joins have to go first.
    room.clear();
    for (const auto& e : EventsThrough("ConfbridgeEnd"))
        if (FindHeader(e, "Event").rfind("Confbridge", 0) == 0)
            room.push_back(Summary(e) + " " + FindHeader(e, "BridgeNumChannels"));
    // The last column is the number of members left after the event: 1 when the callee has gone, 0
    // after the caller, and only then does the room end.
    EXPECT_EQ(room,
              (std::vector<std::string>{"ConfbridgeLeave " + callee + " 201 1",
                                        "ConfbridgeLeave " + caller + " 201 0", "ConfbridgeEnd 201 0"}));
    EXPECT_EQ(sim_->Exchange().Find(caller)->meetme_room, "");
}

// Starts from two calls, a with b and c with d, and takes one party from each: b, which is on
// hold, and d, which is still talking to c. The Bridge action has to end the music and the second
// call before it joins them.
TEST_F(CallModelTest, BridgeTakesTwoChannelsOutOfTheirCallsAndOffHold) {
    for (auto dialect : {Dialect::kAsterisk11, Dialect::kAsterisk13}) {
        const bool old = dialect == Dialect::kAsterisk11;
        StartWith(dialect);
        auto [a, b] = Connected("201", "202", dialect);
        auto [c, d] = Connected("203", "204", dialect);
        Act("Action: Redirect\r\nChannel: " + b +
            "\r\nExten: hold\r\nPriority: 1\r\nContext: OnHold\r\n\r\n");
        // The music start is the last event of putting b on hold. Reading up to it leaves the
        // Bridge action's answer as the next message.
        SummariesThrough(old ? "MusicOnHold Start" : "MusicOnHoldStart");

        // The wording of the answer depends on the dialect, so it is put together from the part
        // both share and the text of the version.
        EXPECT_EQ(Act("Action: Bridge\r\nChannel1: " + b + "\r\nChannel2: " + d +
                      "\r\nTone: Yes\r\nActionID: Complete-CallSwitch-Transfer\r\n\r\n"),
                  std::string("Response: Success\r\nActionID: Complete-CallSwitch-Transfer\r\nMessage: ") +
                      (old ? "Launched bridge thread with success" : "Channels have been bridged") +
                      "\r\n\r\n");
        auto got = SummariesThrough(old ? "Bridge Link" : "BridgeEnter " + d);
        std::vector<std::string> want;
        if (old) {
            // Asterisk 11 adds a BridgeAction event with the result before the new link. The left
            // call is unlinked and its Dial ended, though c itself is not hung up.
            want = {"MusicOnHold Stop " + b, "Bridge Unlink " + c + " " + d, "Dial End " + c + " ANSWER",
                    "BridgeAction " + b + " " + d + " Success", "Bridge Link " + b + " " + d};
        } else {
            want = {"MusicOnHoldStop " + b, "BridgeLeave " + d, "BridgeLeave " + c, "BridgeDestroy",
                    "BridgeCreate",         "BridgeEnter " + b, "BridgeEnter " + d};
        }
        EXPECT_EQ(got, want);
        // Channel1 of the request stands first in the pair. The bridge between c and d must be
        // gone, and a, left alone since b went on hold, must not reappear in one.
        EXPECT_EQ(sim_->LiveBridges(), (std::vector<std::pair<std::string, std::string>>{{b, d}}));
        EXPECT_EQ(sim_->LiveChannels().size(), 4u) << "the left partners stay";

        // The answers Asterisk gives for channels it does not have.
        struct Case {
            // The channel SIP/9-1 exists in no test. The texts are compared letter for letter,
            // including the odd "does not exists" of the Asterisk 11 dialect, because clients may
            // match on them.
            std::string request, answer;
        } errors[] = {
            {"Action: Bridge\r\nChannel1: SIP/9-1\r\nChannel2: " + d + "\r\nActionID: e1\r\n\r\n",
             std::string("Response: Error\r\nActionID: e1\r\nMessage: Channel1 ") +
                 (old ? "does not exists" : "does not exist") + ": SIP/9-1\r\n\r\n"},
            {"Action: Hangup\r\nChannel: SIP/9-1\r\nActionID: e2\r\n\r\n",
             "Response: Error\r\nActionID: e2\r\nMessage: No such channel\r\n\r\n"},
            {"Action: Redirect\r\nChannel: SIP/9-1\r\nExten: hold\r\nContext: OnHold\r\nActionID: e3\r\n\r\n",
             "Response: Error\r\nActionID: e3\r\nMessage: Channel specified does not exist\r\n\r\n"},
            {"Action: Redirect\r\nChannel: " + b +
                 "\r\nExten: hold\r\nContext: OnHold\r\nExtraChannel: "
                 "SIP/9-1\r\nActionID: e4\r\n\r\n",
             "Response: Error\r\nActionID: e4\r\nMessage: ExtraChannel does not exist: SIP/9-1\r\n\r\n"},
            {"Action: PlayDTMF\r\nChannel: SIP/9-1\r\nDigit: 1\r\nActionID: e5\r\n\r\n",
             "Response: Error\r\nActionID: e5\r\nMessage: Channel not found\r\n\r\n"},
        };
        // The fourth request names a real channel and a missing extra one. The action must be
        // refused as a whole; had b been moved to hold first, the bridge counted in the next check
        // would be gone.
        for (const auto& e : errors) EXPECT_EQ(Act(e.request), e.answer) << e.request;
        EXPECT_EQ(sim_->LiveBridges().size(), 1u) << "failed actions change nothing";
    }
}

// The requests run in order on one call, and the state they leave behind is checked at the end
// through Exchange().
TEST_F(CallModelTest, PlaysDtmfAndRecordsWithMixmonitor) {
    StartWith(Dialect::kAsterisk13, [](Options& o) {
        // Sets up three kinds of lookup: the callee's device has the recording variable, the
        // caller's has not, and CALLFILENAME exists only as a global. Getvar then finds the first,
        // answers Success with an empty value for the second, and falls back to the global for the
        // third.
        o.pbx.device_variables["SIP/202"] = {{"MIXMONITOR_FILENAME", "/var/spool/rec/x.wav"}};
        o.variables["CALLFILENAME"] = "global";
    });
    auto [caller, callee] = Connected("201", "202", Dialect::kAsterisk13);
    struct Case {
        // A Command is answered with "Response: Follows", then the command's output, then the end
        // marker. Starting a recording prints nothing; stopping one on an unknown channel prints a
        // line that ends in a bare newline before the marker.
        std::string request, answer;
    } cases[] = {
        {"Action: PlayDTMF\r\nChannel: " + callee +
             "\r\nDigit: 1\r\nActionID: Client-Request-PlayDTMF-1\r\n\r\n",
         "Response: Success\r\nActionID: Client-Request-PlayDTMF-1\r\nMessage: DTMF successfully "
         "queued\r\n\r\n"},
        {"Action: PlayDTMF\r\nChannel: " + callee + "\r\nDigit: #\r\n\r\n",
         "Response: Success\r\nMessage: DTMF successfully queued\r\n\r\n"},
        // Asterisk plays the first character only.
        {"Action: PlayDTMF\r\nChannel: " + callee + "\r\nDigit: 45\r\n\r\n",
         "Response: Success\r\nMessage: DTMF successfully queued\r\n\r\n"},
        {"Action: Getvar\r\nChannel: " + callee + "\r\nVariable: MIXMONITOR_FILENAME\r\nActionID: g\r\n\r\n",
         "Response: Success\r\nActionID: g\r\nVariable: MIXMONITOR_FILENAME\r\nValue: "
         "/var/spool/rec/x.wav\r\n\r\n"},
        {"Action: Getvar\r\nChannel: " + caller + "\r\nVariable: MIXMONITOR_FILENAME\r\nActionID: g\r\n\r\n",
         "Response: Success\r\nActionID: g\r\nVariable: MIXMONITOR_FILENAME\r\nValue: \r\n\r\n"},
        {"Action: Getvar\r\nChannel: " + caller + "\r\nVariable: CALLFILENAME\r\nActionID: g\r\n\r\n",
         "Response: Success\r\nActionID: g\r\nVariable: CALLFILENAME\r\nValue: global\r\n\r\n"},
        {"Action: Command\r\nCommand: mixmonitor start " + caller + " /var/spool/rec/x.wav,ba\r\n\r\n",
         "Response: Follows\r\nPrivilege: Command\r\n--END COMMAND--\r\n\r\n"},
        {"Action: Command\r\nCommand: mixmonitor stop SIP/9-1\r\n\r\n",
         "Response: Follows\r\nPrivilege: Command\r\nNo channel matching 'SIP/9-1' found.\n--END "
         "COMMAND--\r\n\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(Act(c.request), c.answer) << c.request;
    // The digits add up over the three requests. "45" was sent last and left just "4".
    EXPECT_EQ(sim_->Exchange().Find(callee)->dtmf, (std::vector<std::string>{"1", "#", "4"}));
    // The options after the comma, "ba", are not part of the stored file name.
    EXPECT_EQ(sim_->Exchange().Find(caller)->mixmonitor, "/var/spool/rec/x.wav");
    Act("Action: Command\r\nCommand: mixmonitor stop " + caller + "\r\n\r\n");
    EXPECT_EQ(sim_->Exchange().Find(caller)->mixmonitor, "");
    // MixMonitor without a file name only logs "MixMonitor requires an argument": nothing records,
    // and the command's output stays empty.
    for (const std::string args : {"", " ,ba", " ,b"}) {
        // The argument strings start with their own space, so "" gives a command that ends at the
        // channel name, and " ,ba" gives options with an empty file name in front of them.
        EXPECT_EQ(Act("Action: Command\r\nCommand: mixmonitor start " + caller + args + "\r\n\r\n"),
                  "Response: Follows\r\nPrivilege: Command\r\n--END COMMAND--\r\n\r\n")
            << args;
        EXPECT_EQ(sim_->Exchange().Find(caller)->mixmonitor, "") << args;
    }
}

TEST_F(CallModelTest, RemembersProvisionedSoftphonesAndRingsThem) {
    // Removes the app peer from extension 201, the first user, so that the exchange can learn of
    // it only through the configuration file written below.
    StartWith(Dialect::kAsterisk13, [](Options& o) { o.pbx.users[0].app_peers.clear(); });
    EXPECT_EQ(
        Act("Action: CreateConfig\r\nFilename: iax_kivo_mobile.conf\r\nActionID: "
            "Empty-Kivo-Mobile-Iax-Configuration\r\n\r\n"),
        "Response: Success\r\nActionID: Empty-Kivo-Mobile-Iax-Configuration\r\nMessage: New configuration "
        "file created successfully\r\n\r\n");
    const std::string peer = "KivoMobilePhone201";
    // UpdateConfig carries a list of edits as numbered headers: those with the same number belong
    // together. Number 000000 creates the section. The final blank line is left off here because
    // the loop adds more headers; it is appended when the request is sent.
    std::string add =
        "Action: UpdateConfig\r\nReload: chan_iax2.so\r\nSrcFilename: iax_kivo_mobile.conf\r\nDstFilename: "
        "iax_kivo_mobile.conf\r\nActionID: Adding-KivoMobileIaxClient-" +
        peer + "\r\nAction-000000: NewCat\r\nCat-000000: " + peer + "\r\n";
    // A vector of pairs and not a map, since the stored file is compared with it and the order of
    // the settings has to be kept.
    const std::vector<std::pair<std::string, std::string>> vars{{"secret", "pw"},
                                                                {"dial", "IAX2/201"},
                                                                {"transfer", "yes"},
                                                                {"context", "from-internal"},
                                                                {"host", "dynamic"},
                                                                {"type", "friend"},
                                                                {"port", "4569"},
                                                                {"qualify", "yes"},
                                                                {"callerid", "User 201<201>"},
                                                                {"requirecalltoken", "no"}};
    for (std::size_t i = 0; i < vars.size(); ++i) {
        // Room for the longest 64-bit number, 20 digits, and the terminator. The value is padded
        // to six digits and starts at 1 because 0 is the NewCat line: i = 0 gives "000001", with
        // Var-000001 "secret" and Value-000001 "pw".
        char n[24];
        std::snprintf(n, sizeof n, "%06zu", i + 1);
        add += std::string("Action-") + n + ": Append\r\nCat-" + n + ": " + peer + "\r\nVar-" + n + ": " +
               vars[i].first + "\r\nValue-" + n + ": " + vars[i].second + "\r\n";
    }
    EXPECT_EQ(Act(add + "\r\n"),
              "Response: Success\r\nActionID: Adding-KivoMobileIaxClient-" + peer + "\r\n\r\n");
    auto file = sim_->Exchange().ConfigFile("iax_kivo_mobile.conf");
    // One section is expected, the new peer; its settings are then compared in order with those
    // sent.
    ASSERT_EQ(file.size(), 1u);
    EXPECT_EQ(file[peer], vars);

    // The provisioned app can be rung, and its channel is named the way chan_iax2 names it.
    Act("Action: Originate\r\nChannel: IAX2/" + peer +
        "\r\nCallerid: KivoMobilePhone5 <201>\r\nExten: "
        "wait\r\nContext: OnHold\r\nAsync: true\r\n\r\n");
    auto events = EventsThrough("UserEvent");
    EXPECT_EQ(FindHeader(events.back(), "Channel"), "IAX2/" + peer + "-1001");

    // DelCat removes the whole section by name, so the settings need not be listed again.
    EXPECT_EQ(Act("Action: UpdateConfig\r\nReload: chan_iax2.so\r\nSrcFilename: iax_kivo_mobile.conf\r\n"
                  "DstFilename: iax_kivo_mobile.conf\r\nAction-000000: DelCat\r\nCat-000000: " +
                  peer + "\r\nActionID: Deleting-KivoMobileIAXClient-" + peer + "\r\n\r\n"),
              "Response: Success\r\nActionID: Deleting-KivoMobileIAXClient-" + peer + "\r\n\r\n");
    EXPECT_TRUE(sim_->Exchange().ConfigFile("iax_kivo_mobile.conf").empty());
    Act("Action: Originate\r\nChannel: IAX2/" + peer +
        "\r\nExten: wait\r\nContext: OnHold\r\nAsync: true\r\n\r\n");
    // The whole list is compared: with the peer gone, the originate must fail at once and create
    // no channel, so nothing may come before this event.
    EXPECT_EQ(SummariesThrough("OriginateResponse"),
              (std::vector<std::string>{"OriginateResponse IAX2/" + peer + " Failure 0"}));
}

TEST_F(CallModelTest, CallsPlacedByTestsRingUntilAnsweredAndEndTogether) {
    // Only SIP/202 is left ringing; the other devices keep their usual outcome.
    StartWith(Dialect::kAsterisk11, [](Options& o) { o.pbx.outcomes["SIP/202"] = Outcome::kRing; });
    EXPECT_EQ(sim_->Call("SIP/999", "202"), "") << "unknown device";
    auto caller = sim_->Call("SIP/201", "202");
    ASSERT_EQ(caller, "SIP/201-00000000");
    // A call placed this way starts as if the phone itself had dialled: its channel begins in
    // state Ring, not Down, and there is no OriginateResponse.
    EXPECT_EQ(SummariesThrough("Newstate SIP/202-00000001 Ringing"),
              (std::vector<std::string>{"Newchannel SIP/201-00000000 Ring", "Newexten SIP/201-00000000 Dial",
                                        "Newchannel SIP/202-00000001 Down",
                                        "Dial Begin SIP/201-00000000 SIP/202-00000001",
                                        "Newstate SIP/202-00000001 Ringing"}));
    // The caller's state is Ring, which means that it is calling out; Ringing is the state of the
    // phone being called.
    EXPECT_FALSE(sim_->AnswerChannel(caller)) << "only a ringing channel answers";
    ASSERT_TRUE(sim_->AnswerChannel("SIP/202-00000001"));
    // The callee comes up first and the caller's channel follows, before the two are linked.
    EXPECT_EQ(SummariesThrough("Bridge Link"),
              (std::vector<std::string>{"Newstate SIP/202-00000001 Up", "Newstate SIP/201-00000000 Up",
                                        "Bridge Link SIP/201-00000000 SIP/202-00000001"}));

    // A caller that gives up while the callee rings cancels the dial.
    auto second = sim_->Call("SIP/203", "202");
    // The ringing has to be seen before the caller hangs up, so that the dial is cancelled at a
    // known point. The channel counter has gone on to 2 and 3 while the first call is still up.
    SummariesThrough("Newstate SIP/202-00000003 Ringing");
    ASSERT_TRUE(sim_->HangupChannel(second));
    // The dial was not answered, so it ends with CANCEL and there is no bridge to unlink. The
    // ringing phone is hung up after the caller.
    EXPECT_EQ(SummariesThrough("Hangup SIP/202-00000003"),
              (std::vector<std::string>{"Dial End SIP/203-00000002 CANCEL", "Hangup SIP/203-00000002 16",
                                        "Hangup SIP/202-00000003 16"}));
    // The channel is gone by now, so a second hang-up reports false.
    EXPECT_FALSE(sim_->HangupChannel(second));
}

TEST_F(CallModelTest, BackgroundLoadPlacesCallsThatStartAndEnd) {
    StartWith(Dialect::kAsterisk13, [](Options& o) {
        // A rate of 6000 a minute is one call every 10 ms, while calls last 30 to 60 ms. Calls
        // would pile up past two at once without the cap, which gives the check on the peak
        // something to catch.
        o.load.max_calls = 2;
        o.load.calls_per_minute = 6000;
        o.load.min_duration = 30ms;
        o.load.max_duration = 60ms;
        o.load.seed = 7;
    });
    ASSERT_NE(sim_->Load(), nullptr);
    // Calls may have begun before the login; only those seen from their start are counted.
    std::set<std::string> born;
    std::size_t bridges = 0, ended = 0, peak = 0;
    auto deadline = std::chrono::steady_clock::now() + kWait;
    // Both counts have to be reached, or the time limit ends the loop and the checks below report
    // which one fell short.
    while ((ended < 8 || bridges < 4) && std::chrono::steady_clock::now() < deadline) {
        auto e = ParseHeaders(client_->ReadMessage());
        auto name = FindHeader(e, "Event");
        if (name == "Newchannel") born.insert(FindHeader(e, "Channel"));
        bridges += name == "BridgeCreate";
        // A hang-up counts only when erase finds the channel among those seen being created, and
        // erasing it keeps it from counting twice. Channels from before the login are passed over
        // this way.
        ended += name == "Hangup" && born.erase(FindHeader(e, "Channel")) == 1;
        // Sampled once for each message read. An answered call holds a bridge, so the number of
        // live bridges must stay within the cap on calls.
        peak = std::max(peak, sim_->LiveBridges().size());
    }
    EXPECT_GE(ended, 8u) << "channels that came and went";
    EXPECT_GE(bridges, 4u) << "the calls were answered";
    EXPECT_LE(peak, 2u) << "never more calls than the cap";
    EXPECT_GE(sim_->Load()->CallsEnded(), 2u);
}

TEST_F(CallModelTest, BackgroundLoadWaitsForItsGateAndStopsAtItsTotal) {
    // The load thread may ask the gate until the simulator is gone: the flag outlives the test body.
    auto open = std::make_shared<std::atomic<bool>>(false);
    StartWith(Dialect::kAsterisk13, [open](Options& o) {
        o.load.max_calls = 2;
        // With two calls in a round and a total of five, the rounds come to 2, 2 and 1, so the
        // last one has to stop halfway.
        o.load.calls_per_round = 2;  // the total holds within a round too
        o.load.calls_per_minute = 6000;
        o.load.min_duration = 10ms;
        o.load.max_duration = 20ms;
        o.load.seed = 7;
        o.load.total_calls = 5;
        // The function holds its own copy of the shared pointer, so the flag stays valid as long
        // as the options that contain it do.
        o.load.may_start = [open] { return open->load(); };
    });
    ASSERT_NE(sim_->Load(), nullptr);
    // At the rate set above, 200 ms is time enough for many calls to start, so a count of zero
    // afterwards can be put down to the gate.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(sim_->Load()->CallsStarted(), 0u) << "no call while the gate is shut";
    EXPECT_TRUE(sim_->LiveChannels().empty());

    open->store(true);
    auto deadline = std::chrono::steady_clock::now() + kWait;
    // Waits for ended calls and not for started ones, so that the exchange is empty when the last
    // checks run.
    while (sim_->Load()->CallsEnded() < 5 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(sim_->Load()->CallsEnded(), 5u);
    // Gives a sixth call time to appear before the count is checked again.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(sim_->Load()->CallsStarted(), 5u) << "no call after the total";
    EXPECT_TRUE(sim_->LiveChannels().empty());
}

}  // namespace
}  // namespace amisim
