/*
 * Feeds raw manager messages to AmiDispatcher::ProcessAmi and checks what leaves it: handler calls
 * in order, messages forwarded to clients, error and debug updates, log lines and config reloads.
 * Events with a channel go to the handlers for their name, responses are routed by their ActionID
 * and other headers, and channel lists and peer file answers are kept for targets of their own.
 * Recorder stands behind most of the wired interfaces and writes handler calls into one list,
 * which makes their order across targets visible. Its lists keep growing, so a test that sends
 * several messages has to clear them or count on from what is there.
 */
#include "activecalls/ami/dispatcher.hpp"

#include <gtest/gtest.h>

#include <map>

#include "activecalls/ami/ami_struct.hpp"
#include "util/log.hpp"

namespace quodex::ami {
namespace {

// Records every call in order; a call named in `errors` returns that error.
class Recorder : public SegmentEvents,
                 public ClientRegistryEvents,
                 public UpdateSink {
public:
    // Shared by the channel, segment, call and client handlers, so the order between different
    // targets can be checked and not just the order within one.
    std::vector<std::string> calls;
    // Keyed by the full recorded name, with the id in brackets where there is one, as in
    // "clients.WebPhoneReadyFeedBack(p7)".
    std::map<std::string, std::string> errors;
    // What reaches the update sink is kept out of calls, so an expected call list names handlers
    // only.
    std::vector<std::string> error_updates, debug_updates, forwarded;

    // Records the call before looking up its error, so a handler told to fail still appears in the
    // list. Without an entry it returns an empty error, which counts as success.
    Error Call(const std::string& name) {
        calls.push_back(name);
        auto it = errors.find(name);
        return it == errors.end() ? Error() : Error::New(it->second);
    }
    // Puts the id into the name, so a test checks the routing and the extracted id in one string,
    // such as "clients.IaxReadyFeedBack(p6)".
    Error Call(const std::string& name, std::string_view id) { return Call(name + "(" + std::string(id) + ")"); }

    // These channel handlers override nothing, because Recorder is not a ChannelEvents;
    // ChannelSide passes its calls on to them.
    Error processBridgeAction(const AmiStruct&) { return Call("channels.processBridgeAction"); }
    Error processNewCallerId(const AmiStruct&) { return Call("channels.processNewCallerId"); }
    Error askChannelVariables(const AmiStruct&) { return Call("channels.askChannelVariables"); }
    Error processHangup(const AmiStruct&) { return Call("channels.processHangup"); }
    Error processMoH(const AmiStruct&) { return Call("channels.processMoH"); }
    Error processGetVar(const AmiStruct&) { return Call("channels.processGetVar"); }

    // Segment events have no names in common with another target, so Recorder implements that
    // interface itself.
    Error processMeetmeJoin(const AmiStruct&) override { return Call("segments.processMeetmeJoin"); }
    Error processMeetmeLeave(const AmiStruct&) override { return Call("segments.processMeetmeLeave"); }
    Error UpdateSegmentState(const AmiStruct&) override { return Call("segments.UpdateSegmentState"); }

    // Reached through CallSide in the same way as the channel handlers above.
    Error processDial(AmiStruct&) { return Call("calls.processDial"); }
    Error processOriginateResponse(const AmiStruct&) { return Call("calls.processOriginateResponse"); }
    Error processUserEvent(AmiStruct&) { return Call("calls.processUserEvent"); }

    Error actionReloadWebPhone(std::string_view id) override { return Call("clients.actionReloadWebPhone", id); }
    Error actionReloadIax(std::string_view id) override { return Call("clients.actionReloadIax", id); }
    Error WebPhoneReadyFeedBack(std::string_view id) override { return Call("clients.WebPhoneReadyFeedBack", id); }
    Error IaxReadyFeedBack(std::string_view id) override { return Call("clients.IaxReadyFeedBack", id); }

    // An empty error is dropped, so an empty error_updates means that no real error was reported,
    // not that this method was never called.
    void SendErrorMessage(const Error& err) override {
        if (err) error_updates.push_back(err.text());
    }
    void SendDebugMessage(std::string_view text) override { debug_updates.emplace_back(text); }
    // Stores the JSON text at the moment of the call, so it includes headers the dispatcher added
    // or replaced before forwarding.
    void sendAmiMessage(const AmiStruct& m) override { forwarded.push_back(m.String()); }
};

// The channel list and the call list both have processNewChannel/NewExten/NewState; the two
// adapters keep their calls apart in the record.
struct ChannelSide : ChannelEvents {
    // A reference, so the recorder has to outlive the adapter; the fixture declares rec first for
    // that reason.
    Recorder& r;
    explicit ChannelSide(Recorder& rec) : r(rec) {}
    Error processBridgeAction(const AmiStruct& m) override { return r.processBridgeAction(m); }
    Error processNewCallerId(const AmiStruct& m) override { return r.processNewCallerId(m); }
    Error askChannelVariables(const AmiStruct& m) override { return r.askChannelVariables(m); }
    Error processHangup(const AmiStruct& m) override { return r.processHangup(m); }
    Error processMoH(const AmiStruct& m) override { return r.processMoH(m); }
    // Goes to Call directly with the "channels." prefix; CallSide uses "calls." for the method of
    // the same name.
    Error processNewChannel(const AmiStruct&) override { return r.Call("channels.processNewChannel"); }
    Error processNewExten(const AmiStruct&) override { return r.Call("channels.processNewExten"); }
    Error processNewState(const AmiStruct&) override { return r.Call("channels.processNewState"); }
    Error processGetVar(const AmiStruct& m) override { return r.processGetVar(m); }
};
struct CallSide : CallEvents {
    Recorder& r;
    explicit CallSide(Recorder& rec) : r(rec) {}
    Error processDial(AmiStruct& m) override { return r.processDial(m); }
    Error processNewChannel(const AmiStruct&) override { return r.Call("calls.processNewChannel"); }
    Error processNewExten(const AmiStruct&) override { return r.Call("calls.processNewExten"); }
    Error processNewState(const AmiStruct&) override { return r.Call("calls.processNewState"); }
    Error processOriginateResponse(const AmiStruct& m) override { return r.processOriginateResponse(m); }
    Error processUserEvent(AmiStruct& m) override { return r.processUserEvent(m); }
};

class DispatcherTest : public ::testing::Test {
protected:
    // Log lines go to the fixture for the length of a test, where Logged can search them.
    void SetUp() override {
        log::SetSink([this](std::string_view line) { log_lines.emplace_back(line); });
    }
    // The sink holds a pointer to this fixture, so it has to be removed before the fixture is
    // destroyed; a later log line would otherwise write into a dead vector.
    void TearDown() override { log::SetSink(nullptr); }

    // Builds a dispatcher with handlers, sink and reload callback wired, but no reconcile or
    // peer_files target. The targets and the callback point into the fixture, so the dispatcher
    // must not be used after the test ends.
    AmiDispatcher Make() {
        EventTargets t;
        t.channels = &channel_side;
        t.segments = &rec;
        t.calls = &call_side;
        t.clients = &rec;
        t.updates = &rec;
        t.reload_config = [this] { ++reloads; };
        return AmiDispatcher(model_lock, t);
    }
    // Compares only the end of each line, so whatever the logger puts in front of the text does
    // not matter. The size check comes first because the subtraction would wrap around for a line
    // shorter than the text.
    bool Logged(std::string_view text) const {
        for (const auto& l : log_lines)
            if (l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0) return true;
        return false;
    }

    std::mutex model_lock;
    Recorder rec;
    ChannelSide channel_side{rec};
    CallSide call_side{rec};
    int reloads = 0;
    std::vector<std::string> log_lines;
};

// Builds the smallest message that counts as an event with a channel. An empty name gives an Event
// header with an empty value, which the table below uses as an unknown event.
std::string Event(std::string_view name, std::string_view channel = "SIP/201-1") {
    return "Event: " + std::string(name) + "\r\nChannel: " + std::string(channel) + "\r\n\r\n";
}

// For an event with a channel, handling and forwarding are separate decisions: Newexten has
// handlers but is not forwarded, Unlink is forwarded but has no handler, and an unknown name gets
// neither. Names match by exact case, so "Newstate" is followed and "newstate" is not; the caller
// id event is accepted in two spellings because both are listed.
TEST_F(DispatcherTest, EventsWithAChannelReachTheirHandlersInOrder) {
    struct Case {
        const char* event;
        std::vector<std::string> calls;
        bool forwarded;
    } cases[] = {
        {"BridgeAction", {"channels.processBridgeAction"}, true},
        {"Dial", {"channels.processNewCallerId", "calls.processDial", "channels.askChannelVariables"}, true},
        {"DialBegin", {"channels.processNewCallerId", "calls.processDial", "channels.askChannelVariables"}, true},
        {"DialEnd", {"channels.processNewCallerId", "calls.processDial", "channels.askChannelVariables"}, true},
        {"Hangup", {"channels.processHangup"}, true},
        {"MeetmeJoin", {"segments.processMeetmeJoin"}, true},
        {"MeetmeLeave", {"segments.processMeetmeLeave"}, true},
        {"MusicOnHold", {"channels.processMoH", "segments.UpdateSegmentState"}, true},
        {"MusicOnHoldStart", {"channels.processMoH", "segments.UpdateSegmentState"}, true},
        {"MusicOnHoldStop", {"channels.processMoH", "segments.UpdateSegmentState"}, true},
        {"NewCallerid", {"channels.processNewCallerId"}, true},
        {"Newcallerid", {"channels.processNewCallerId"}, true},
        {"Newchannel", {"channels.processNewChannel", "calls.processNewChannel"}, true},
        {"Newexten", {"channels.processNewExten", "calls.processNewExten"}, false},
        {"Newstate", {"channels.processNewState", "segments.UpdateSegmentState", "calls.processNewState"}, true},
        {"OriginateResponse", {"calls.processOriginateResponse"}, true},
        {"Unlink", {}, true},
        {"UserEvent", {"calls.processUserEvent"}, true},
        {"ConfbridgeJoin", {"segments.processMeetmeJoin"}, true},
        {"ConfbridgeLeave", {"segments.processMeetmeLeave"}, true},
        // Names of a followed event's length that are not that event.
        {"newstate", {}, false},
        {"NewExten", {}, false},
        {"HANGUP", {}, false},
        {"DialStart", {}, false},
        {"Confbridgejoin", {}, false},
        {"MusicOnHoldStopp", {}, false},
        {"OriginateResponsE", {}, false},
        {"VarSet", {}, false},
        {"", {}, false},
    };
    auto d = Make();
    for (const auto& c : cases) {
        // One dispatcher serves the whole table, so the record is emptied before each case.
        // error_updates is left to collect, and the check after the loop covers every case.
        rec.calls.clear();
        rec.forwarded.clear();
        d.ProcessAmi(Event(c.event));
        EXPECT_EQ(rec.calls, c.calls) << c.event;
        EXPECT_EQ(rec.forwarded.size(), c.forwarded ? 1u : 0u) << c.event;
    }
    EXPECT_TRUE(rec.error_updates.empty());
}

TEST_F(DispatcherTest, NewerHoldEventsCarryTheOldStateWord) {
    auto d = Make();
    d.ProcessAmi("Event: MusicOnHoldStart\r\nChannel: IAX2/202-1\r\nClass: default\r\n\r\n");
    d.ProcessAmi("Event: MusicOnHoldStop\r\nChannel: IAX2/202-1\r\n\r\n");
    ASSERT_EQ(rec.forwarded.size(), 2u);
    // The message had no State header; the dispatcher adds "Start", taken from MusicOnHoldStart,
    // before it forwards the message.
    EXPECT_EQ(rec.forwarded[0], R"({"Channel":"IAX2/202-1","Class":"default","Event":"MusicOnHoldStart","State":"Start"})");
    EXPECT_EQ(rec.forwarded[1], R"({"Channel":"IAX2/202-1","Event":"MusicOnHoldStop","State":"Stop"})");
    // The word comes from the event name alone; the older event keeps its own.
    d.ProcessAmi("Event: MusicOnHoldStop\r\nChannel: IAX2/202-1\r\nState: Start\r\n\r\n");
    d.ProcessAmi("Event: MusicOnHold\r\nChannel: IAX2/202-1\r\nState: Start\r\n\r\n");
    ASSERT_EQ(rec.forwarded.size(), 4u);
    EXPECT_EQ(rec.forwarded[2], R"({"Channel":"IAX2/202-1","Event":"MusicOnHoldStop","State":"Stop"})");
    EXPECT_EQ(rec.forwarded[3], R"({"Channel":"IAX2/202-1","Event":"MusicOnHold","State":"Start"})");
    // For the hold events it is the segment handler's error that reaches the clients.
    rec.errors = {{"segments.UpdateSegmentState", "(UpdateSegmentState) x"}};
    d.ProcessAmi("Event: MusicOnHoldStart\r\nChannel: IAX2/202-1\r\n\r\n");
    EXPECT_EQ(rec.error_updates, std::vector<std::string>{"(UpdateSegmentState) x"});
}

// Where several handlers run for one event, a single one decides what is reported. For Dial that
// is calls.processDial, and for Newstate calls.processNewState; errors from the other handlers set
// here are neither sent nor logged.
TEST_F(DispatcherTest, OnlyTheNamedHandlersErrorIsReported) {
    rec.errors = {{"channels.processNewCallerId", "(processNewCallerId) ignored"},
                  {"calls.processDial", "(processDial) no such channel"},
                  {"channels.processNewState", "(processNewState) ignored"},
                  {"calls.processNewState", "(processNewState) reported"}};
    auto d = Make();
    d.ProcessAmi(Event("Dial"));
    d.ProcessAmi(Event("Newstate"));
    EXPECT_EQ(rec.error_updates,
              (std::vector<std::string>{"(processDial) no such channel", "(processNewState) reported"}));
    // The log line has a "CurrentChannels: " prefix, while the update sent to clients holds the
    // bare error text.
    EXPECT_TRUE(Logged("CurrentChannels: (processDial) no such channel"));
    EXPECT_FALSE(Logged("ignored"));
    EXPECT_EQ(rec.forwarded.size(), 2u) << "a message whose handler failed is still forwarded";
}

// Forwarding differs from the table above: an event name the dispatcher does not follow is dropped
// when it has a channel but passed on when it has none. OriginateResponse would reach its call
// handler with a channel; here its header is empty, so no handler runs.
TEST_F(DispatcherTest, MessagesWithoutChannel) {
    auto d = Make();
    // Any event without a channel goes straight to the clients.
    d.ProcessAmi("Event: PeerStatus\r\nPeer: SIP/201\r\n\r\n");
    // An empty Channel header counts as no channel, even for an event in the table.
    d.ProcessAmi("Event: OriginateResponse\r\nChannel: \r\nResponse: Failure\r\n\r\n");
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(rec.forwarded.size(), 2u);
}

// The start of the ActionID picks the client handler and the rest is the id, so "Reload-Sip-p5"
// gives "p5". The Response value matters too: the "Adding-" action is not run for Error or
// Follows, while "Reload-Sip-" also accepts Follows. A variable answer needs Success and an
// ActionID, but its Value may be empty. The two kinds do not exclude each other, as the last case
// shows.
TEST_F(DispatcherTest, ResponsesRoutedByActionId) {
    struct Case {
        std::string text;
        std::vector<std::string> calls;
    } cases[] = {
        {"Response: Success\r\nActionID: Adding-KivoWebPhoneClient-p3\r\n\r\n",
         {"clients.actionReloadWebPhone(p3)"}},
        {"Response: Success\r\nActionID: Adding-KivoMobileIaxClient-p4\r\n\r\n", {"clients.actionReloadIax(p4)"}},
        {"Response: Follows\r\nActionID: Reload-Sip-p5\r\n\r\n", {"clients.WebPhoneReadyFeedBack(p5)"}},
        {"Response: Success\r\nActionID: Reload-Iax-p6\r\n\r\n", {"clients.IaxReadyFeedBack(p6)"}},
        {"Response: Error\r\nActionID: Adding-KivoMobileIaxClient-p4\r\n\r\n", {}},
        {"Response: Follows\r\nActionID: Adding-KivoMobileIaxClient-p4\r\n\r\n", {}},
        {"Response: Success\r\nActionID: SIP/201-1\r\nVariable: CALLFILENAME\r\nValue: \r\n\r\n",
         {"channels.processGetVar"}},
        {"Response: Success\r\nVariable: CALLFILENAME\r\nValue: x\r\n\r\n", {}},
        {"Response: Error\r\nActionID: SIP/201-1\r\nVariable: X\r\nValue: x\r\n\r\n", {}},
        {"Response: Success\r\nActionID: Reload-Sip-p7\r\nVariable: V\r\nValue: x\r\n\r\n",
         {"clients.WebPhoneReadyFeedBack(p7)", "channels.processGetVar"}},
    };
    auto d = Make();
    for (const auto& c : cases) {
        rec.calls.clear();
        rec.forwarded.clear();
        d.ProcessAmi(c.text);
        EXPECT_EQ(rec.calls, c.calls) << c.text;
        // Routing does not affect forwarding: an answer that matches no handler still goes to the
        // clients once.
        EXPECT_EQ(rec.forwarded.size(), 1u) << c.text;
    }
}

// Both handlers run for this answer, the client one first and processGetVar second. Only one error
// is sent, and the later one replaces the earlier.
TEST_F(DispatcherTest, LastMatchingResponseErrorWins) {
    rec.errors = {{"clients.WebPhoneReadyFeedBack(p7)", "first"}, {"channels.processGetVar", "second"}};
    auto d = Make();
    d.ProcessAmi("Response: Success\r\nActionID: Reload-Sip-p7\r\nVariable: V\r\nValue: x\r\n\r\n");
    EXPECT_EQ(rec.error_updates, std::vector<std::string>{"second"});
}

// The stamp is the reload date, a space and the reload time. It starts out empty, so the first
// status message counts as a change and rereads the config; the same message again does not.
TEST_F(DispatcherTest, ReloadStampRereadsOnlyOnChange) {
    auto d = Make();
    std::string status = "Response: Success\r\nCoreStartupDate: 2026-12-01\r\nCoreReloadDate: 2026-12-15\r\n"
                         "CoreReloadTime: 02:00:00\r\nCoreCurrentCalls: 0\r\n\r\n";
    d.ProcessAmi(status);
    d.ProcessAmi(status);
    EXPECT_EQ(reloads, 1);
    EXPECT_EQ(d.last_reload_stamp(), "2026-12-15 02:00:00");
    // Only the time differs from the stored stamp, which is enough for a second reload.
    d.ProcessAmi("Response: Success\r\nCoreReloadDate: 2026-12-15\r\nCoreReloadTime: 02:10:00\r\n\r\n");
    EXPECT_EQ(reloads, 2);
    // One debug update for each reload and none for the repeated status; the first shows an empty
    // old stamp.
    EXPECT_EQ(rec.debug_updates,
              (std::vector<std::string>{
                  "(processCoreStatusUpdate) Reload the Config ||| Old:  ||| New: 2026-12-15 02:00:00",
                  "(processCoreStatusUpdate) Reload the Config ||| Old: 2026-12-15 02:00:00 ||| New: 2026-12-15 "
                  "02:10:00"}));
    EXPECT_TRUE(rec.forwarded.empty()) << "CoreStatus answers are not forwarded";
    // Without both stamp headers it is an ordinary answer.
    d.ProcessAmi("Response: Success\r\nCoreReloadDate: 2026-12-16\r\n\r\n");
    // The date is new but the time header is missing, so no stamp is compared, no reload runs and
    // the message is forwarded.
    EXPECT_EQ(reloads, 2);
    EXPECT_EQ(rec.forwarded.size(), 1u);
}

// The login answer is logged and still goes to the clients like an ordinary response, with its
// headers in sorted order.
TEST_F(DispatcherTest, LoginSuccessIsLoggedAndForwarded) {
    auto d = Make();
    d.ProcessAmi("Response: Success\r\nActionID: LOGIN\r\nMessage: Authentication accepted\r\n\r\n");
    EXPECT_TRUE(Logged("Success login response from the Asterisk Manager Interface (AMI)"));
    ASSERT_EQ(rec.forwarded.size(), 1u);
    EXPECT_EQ(rec.forwarded[0], R"({"ActionID":"LOGIN","Message":"Authentication accepted","Response":"Success"})");
}

// ProcessAmi does not return after a refused login: the process exits with code 1. EXPECT_EXIT
// runs the statement in a child process, so the test program itself goes on.
TEST_F(DispatcherTest, LoginRefusedStopsTheProcess) {
    auto d = Make();
    // EXPECT_EXIT matches its text against the child's stderr. With the fixture's sink in place
    // the line would end up in log_lines and the match would fail.
    log::SetSink(nullptr);
    EXPECT_EXIT(d.ProcessAmi("Response: Error\r\nActionID: LOGIN\r\nMessage: Authentication failed\r\n\r\n"),
                ::testing::ExitedWithCode(1), "AMI failed to connect. Wrong AMI username/password");
}

// The parser's error goes out as an update behind a "reformatAmiMsgs: " prefix. Nothing is handled
// or forwarded, since there is no message to pass on.
TEST_F(DispatcherTest, UnparsableMessageBecomesAnErrorUpdate) {
    auto d = Make();
    d.ProcessAmi("no header at all\r\n\r\n");
    EXPECT_EQ(rec.error_updates, std::vector<std::string>{"reformatAmiMsgs: ActiveCalls: (createAmiStruct) can't "
                                                          "read asterisk ami massage update"});
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_TRUE(rec.forwarded.empty());
}

// With no target set, an event, a client answer and a status message must all pass through without
// a call on a null target. The reload stamp is stored even though there is no callback to run,
// giving "a b".
TEST_F(DispatcherTest, UnwiredTargetsAreSkipped) {
    std::mutex lock;
    AmiDispatcher d(lock, EventTargets{});
    d.ProcessAmi(Event("Newstate"));
    d.ProcessAmi("Response: Success\r\nActionID: Reload-Sip-p1\r\n\r\n");
    d.ProcessAmi("Response: Success\r\nCoreReloadDate: a\r\nCoreReloadTime: b\r\n\r\n");
    EXPECT_EQ(d.last_reload_stamp(), "a b");
}

TEST_F(DispatcherTest, HoldsTheModelLockWhileHandling) {
    struct LockProbe : CallEvents {
        std::mutex* lock;
        bool was_locked = false;
        Error processDial(AmiStruct&) override {
            was_locked = !lock->try_lock();
            if (!was_locked) lock->unlock();
            return {};
        }
        Error processNewChannel(const AmiStruct&) override { return {}; }
        Error processNewExten(const AmiStruct&) override { return {}; }
        Error processNewState(const AmiStruct&) override { return {}; }
        Error processOriginateResponse(const AmiStruct&) override { return {}; }
        Error processUserEvent(AmiStruct&) override { return {}; }
    } probe;
    probe.lock = &model_lock;
    EventTargets t;
    // Only the call target is wired, so DialBegin has to pass over the missing channel handlers
    // around processDial and still reach it.
    t.calls = &probe;
    AmiDispatcher d(model_lock, t);
    d.ProcessAmi(Event("DialBegin"));
    EXPECT_TRUE(probe.was_locked);
}

// Begins at each successful login, owns the messages of ActionID "list", and at "Event: Done"
// hands back one Hangup for SIP/9-1 and an error.
struct FakeReconciliation : Reconciliation {
    int begun = 0;
    std::vector<std::string> taken;
    void Begin() override { ++begun; }
    // Ownership depends on the ActionID alone, so answers and events of the same list are both
    // claimed.
    bool Owns(const AmiStruct& m) const override { return m.View("ActionID") == "list"; }
    Error processListMessage(const AmiStruct& m, std::vector<AmiStruct>& hangups) override {
        // The messages used here have either an Event or a Response, so joining the two gives one
        // readable word for each, such as "Success" or "Item".
        taken.push_back(m.Get("Event") + m.Get("Response"));
        // Until the closing event nothing is handed back: hangups stays as it was and the error is
        // empty.
        if (m.View("Event") != "Done") return {};
        AmiStruct h;
        h.Set("Event", "Hangup");
        h.Set("Channel", "SIP/9-1");
        // Hangups go back through the caller's vector and the error through the return value, so
        // one message can yield both.
        hangups.push_back(h);
        return Error::New("(Reconcile) listed");
    }
};

// Takes the answers of ActionID "peers"; a failed one is an error.
struct FakePeerFiles : PeerFileEvents {
    int taken = 0;
    // The return value says whether the message belongs here, and err says how it went. A refused
    // answer therefore returns true with err set; returning false would let it continue as an
    // ordinary message.
    bool processPeerFileAnswer(const AmiStruct& m, Error& err) override {
        if (m.View("ActionID") != "peers") return false;
        ++taken;
        if (m.View("Response") == "Error") err = Error::New("(actionEmptyPeerFile) refused");
        return true;
    }
};


// Segments, calls and clients stay unwired, so what Recorder lists comes from the channel handlers
// alone.
TEST_F(DispatcherTest, AfterLoginMessagesStayInsideAndSettledChannelsRunAsHangups) {
    FakeReconciliation reconcile;
    FakePeerFiles peers;
    EventTargets t;
    t.channels = &channel_side;
    t.updates = &rec;
    t.reconcile = &reconcile;
    t.peer_files = &peers;
    AmiDispatcher d(model_lock, t);

    // A successful login is what makes the dispatcher call Begin; it happens once here and does
    // not replace forwarding the answer.
    d.ProcessAmi("Response: Success\r\nActionID: LOGIN\r\nMessage: Authentication accepted\r\n\r\n");
    EXPECT_EQ(reconcile.begun, 1);
    EXPECT_EQ(rec.forwarded.size(), 1u) << "the login answer is forwarded as before";

    d.ProcessAmi("Response: Success\r\nActionID: list\r\nEventList: start\r\n\r\n");
    // Has a channel and would otherwise be treated as an event; its ActionID keeps it with the
    // reconciliation.
    d.ProcessAmi("Event: Item\r\nActionID: list\r\nChannel: SIP/1-1\r\n\r\n");
    EXPECT_TRUE(rec.calls.empty()) << "a listed channel reaches no event handler";
    d.ProcessAmi("Event: Done\r\nActionID: list\r\n\r\n");
    EXPECT_EQ(reconcile.taken, (std::vector<std::string>{"Success", "Item", "Done"}));
    // The Hangup handed back at "Done" takes the usual route of that event: processHangup is
    // called and the message is forwarded, which brings the total to two with the login answer.
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"channels.processHangup"}));
    ASSERT_EQ(rec.forwarded.size(), 2u) << "only the settled channel's Hangup is forwarded";
    EXPECT_NE(rec.forwarded[1].find("SIP/9-1"), std::string::npos);
    // The error returned along with the hangups is still reported, and it did not keep the hangup
    // from running.
    EXPECT_EQ(rec.error_updates, (std::vector<std::string>{"(Reconcile) listed"}));

    // The first two answers belong to the peer file target, one accepted and one refused, and
    // neither is forwarded. The third has another ActionID, so it is not taken and raises the
    // forwarded count from two to three.
    d.ProcessAmi("Response: Success\r\nActionID: peers\r\nCategory-000000: KivoMobilePhone1\r\n\r\n");
    d.ProcessAmi("Response: Error\r\nActionID: peers\r\nMessage: no\r\n\r\n");
    d.ProcessAmi("Response: Success\r\nActionID: other\r\n\r\n");
    EXPECT_EQ(peers.taken, 2);
    EXPECT_EQ(rec.forwarded.size(), 3u) << "a peer file's contents never reach the clients";
    EXPECT_EQ(rec.error_updates.back(), "(actionEmptyPeerFile) refused");
    EXPECT_TRUE(Logged("CurrentChannels: (actionEmptyPeerFile) refused"));
}

}  // namespace
}  // namespace quodex::ami
