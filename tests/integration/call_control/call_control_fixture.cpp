/*
 * Turns the server's call-list messages and the exchange's recorded actions into plain text for
 * tests to compare, and runs the server those tests talk to. Messages read by a ListWatcher go
 * through ParseCallList; each list becomes the current one, and its description joins the history
 * printed on failure. WaitRinging, WaitChannel and WaitGone look at the exchange's channels
 * instead, so they say nothing about whether the clients' list has caught up. PlaceAnsweredCall
 * waits on both sides. StartServer has to run before the other fixture helpers, which work through
 * the one static server_.
 */
#include "call_control_fixture.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <thread>

namespace quodex::testing {

using namespace std::chrono_literals;

namespace {

// A missing key and a value that is not a string both give "", so callers cannot tell them from an
// empty string.
std::string Text(const boost::json::object& o, std::string_view key) {
    auto* v = o.if_contains(key);
    return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

std::optional<Party> PartyOf(const boost::json::object& call, std::string_view key) {
    auto* v = call.if_contains(key);
    if (v == nullptr || !v->is_object()) return std::nullopt;
    const auto& o = v->as_object();
    // The order follows the fields of Party. All are strings, so a swapped pair would still
    // compile and only show up as wrong descriptions.
    return Party{Text(o, "Extension"), Text(o, "Type"),   Text(o, "State"),     Text(o, "Channel"),
                 Text(o, "ReqID"),     Text(o, "Trying"), Text(o, "MeetmeRoom")};
}

}  // namespace

// Callers rely on two different results: nullopt means the message is no call list, while an empty
// list means there are no calls.
std::optional<CallList> ParseCallList(std::string_view message) {
    boost::system::error_code ec;
    auto doc = boost::json::parse(message, ec);
    if (ec || !doc.is_object()) return std::nullopt;
    const auto& root = doc.as_object();
    if (Text(root, "MessageType") != "ChannelsSummary") return std::nullopt;
    CallList out;
    auto* calls = root.if_contains("Calls");
    if (calls == nullptr || calls->is_null()) return out;
    if (!calls->is_array()) return std::nullopt;
    for (const auto& c : calls->as_array()) {
        // Skipped entries leave no gap, so positions in the result can differ from those in the
        // message.
        if (!c.is_object()) continue;
        const auto& o = c.as_object();
        out.push_back({Text(o, "ID"), PartyOf(o, "CallingParty"), PartyOf(o, "CalledParty")});
    }
    return out;
}

std::string Describe(const std::optional<Party>& p) {
    if (!p) return "-";
    std::string s = p->extension + " " + p->type + " " + p->state;
    // Tests compare the whole text, so the order counts: a party in room 201 switching to Mobile
    // ends in " @201 ~Mobile".
    if (!p->room.empty()) s += " @" + p->room;
    if (!p->trying.empty()) s += " ~" + p->trying;
    return s;
}

std::string Describe(const CallList& calls) {
    std::string s;
    for (const auto& c : calls) {
        if (!s.empty()) s += "; ";
        s += Describe(c.calling) + " > " + Describe(c.called);
    }
    return s;
}

std::string Line(const amisim::RecordedAction& action) {
    std::string s;
    for (const auto& [name, value] : action.headers) {
        if (!s.empty()) s += " | ";
        s += name + ": " + value;
    }
    return s;
}

// The result points into `calls`, so it must not outlive that list or be used after the list
// changes. With duplicate IDs the first one wins.
const ListedCall* FindCall(const CallList& calls, const std::string& id) {
    auto it = std::find_if(calls.begin(), calls.end(), [&](const ListedCall& c) { return c.id == id; });
    return it == calls.end() ? nullptr : &*it;
}

// The condition is tested before the clock, so it runs at least once even with a zero timeout, and
// once more after the last sleep. The wait can therefore overrun the timeout slightly.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::string NextError(WsClient& console, std::chrono::milliseconds timeout) {
    auto m = console.ReadUntil(R"("MessageType":"KivoError")", timeout);
    // A timeout, a malformed report and one without a Message all return "", which fails a
    // comparison with an expected text.
    if (!m) return {};
    boost::system::error_code ec;
    auto doc = boost::json::parse(*m, ec);
    if (ec || !doc.is_object()) return {};
    return Text(doc.as_object(), "Message");
}

// ---- ListWatcher ----

ListWatcher::ListWatcher(std::unique_ptr<WsClient> client, const std::string& first_message)
    : client_(std::move(client)), last_(ParseCallList(first_message)) {
    if (last_) seen_.push_back(Describe(*last_));
}

std::optional<CallList> ListWatcher::Until(const std::function<bool(const CallList&)>& pred,
                                           std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The state may already hold, and then no further list need arrive; reading first could time
    // out on a condition that is already met.
    if (last_ && pred(*last_)) return last_;
    while (true) {
        // The time left is worked out anew for each read, so a stream of other messages cannot
        // stretch the total wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left <= 0ms) return std::nullopt;
        auto m = client_->Read(left);
        if (!m) {
            if (client_->closed()) return std::nullopt;
            continue;
        }
        auto list = ParseCallList(*m);
        // Messages that are not lists are dropped here, so a later Next cannot find them.
        if (!list) continue;
        last_ = std::move(list);
        seen_.push_back(Describe(*last_));
        if (pred(*last_)) return last_;
    }
}

std::optional<CallList> ListWatcher::Until(const std::string& description,
                                           std::chrono::milliseconds timeout) {
    return Until([&](const CallList& calls) { return Describe(calls) == description; }, timeout);
}

std::optional<std::string> ListWatcher::Next(const std::string& needle, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left <= 0ms) return std::nullopt;
        auto m = client_->Read(left);
        if (!m) {
            if (client_->closed()) return std::nullopt;
            continue;
        }
        // Keeps the current list up to date, so that a following Until does not start from an
        // outdated one.
        if (auto list = ParseCallList(*m)) {
            last_ = std::move(list);
            seen_.push_back(Describe(*last_));
        }
        // Only messages read during this call are searched, call lists among them; the history is
        // not.
        if (m->find(needle) != std::string::npos) return m;
    }
}

std::string ListWatcher::Seen() const {
    std::string s = "call lists seen:";
    for (const auto& d : seen_) s += "\n  [" + d + "]";
    return s;
}

// ---- CallControlTest ----

amisim::PbxOptions RingingExchange(amisim::Dialect dialect) {
    amisim::PbxOptions o;
    o.dialect = dialect;
    o.default_outcome = amisim::Outcome::kRing;
    return o;
}

void CallControlTest::StartServer(QuodexOptions options) {
    // All suites share this pointer. The new instance is built before the old one is released, so
    // a suite must call StopServer before the next one starts.
    server_ = std::make_unique<QuodexInstance>(std::move(options));
}

void CallControlTest::StopServer() {
    server_.reset();
}

void CallControl::SetUpTestSuite() {
    QuodexOptions o;
    o.exchange = RingingExchange(amisim::Dialect::kAsterisk13);
    o.ami_debug = false;
    StartServer(std::move(o));
}

void CallControlAsterisk6::SetUpTestSuite() {
    QuodexOptions o;
    o.exchange = RingingExchange(amisim::Dialect::kAsterisk11);
    // With this setting the conference tests expect a Redirect of the callee alone and a Hangup of
    // the caller, not one Redirect that moves both.
    o.quodex = "Asterisk6 = yes\n";
    o.ami_debug = false;
    StartServer(std::move(o));
}

void CallControlTest::ClearExchange() {
    // A failed ASSERT leaves only this function. From SetUp, gtest then skips the test body, but a
    // test that calls this in a loop carries on.
    ASSERT_NE(server_, nullptr);
    auto watcher = Watch("203");
    // A request of the previous test may still be on its way to the exchange and ring a phone
    // after the first sweep: sweep until the server's list is empty too.
    bool empty = false;
    for (int sweep = 0; sweep < 5 && !empty; ++sweep) {
        for (const auto& c : sim().LiveChannels()) sim().HangupChannel(c.snapshot.name);
        ASSERT_TRUE(server_->exchange().WaitFor([](const auto& channels) { return channels.empty(); }, 5s));
        // A late call keeps the list from emptying; after 1 s the next sweep hangs it up, for at
        // most five sweeps.
        empty = watcher.Until("", 1s).has_value();
    }
    ASSERT_TRUE(empty) << "a previous test left calls behind; " << watcher.Seen();
    watcher.Close();
    // Comes last so that actions caused by the sweeps do not count: NthAction numbers from 1 after
    // this point.
    sim().ClearActions();
}

ListWatcher CallControlTest::Watch(const std::string& extension) {
    std::string first;
    auto client = server_->Login(extension, "/socket", &first);
    return ListWatcher(std::move(client), first);
}

std::unique_ptr<WsClient> CallControlTest::Console(const std::string& extension) {
    return server_->Login(extension, "/socketdebug");
}

std::string CallControlTest::WaitRinging(const std::string& device, std::chrono::milliseconds timeout) {
    std::string name;
    server_->exchange().WaitFor(
        [&](const std::vector<amisim::ChannelInfo>& channels) {
            for (const auto& c : channels) {
                // A device can have several channels: during a switch to Phone, SIP/201 holds the
                // answered leg and the ringing new one, and the state picks the latter.
                if (c.device == device && c.snapshot.state == 5) {
                    name = c.snapshot.name;
                    return true;
                }
            }
            return false;
        },
        timeout);
    return name;
}

bool CallControlTest::WaitChannel(const std::string& name,
                                  const std::function<bool(const amisim::ChannelInfo&)>& pred,
                                  std::chrono::milliseconds timeout) {
    return server_->exchange().WaitFor(
        [&](const std::vector<amisim::ChannelInfo>& channels) {
            return std::any_of(channels.begin(), channels.end(), [&](const amisim::ChannelInfo& c) {
                return c.snapshot.name == name && pred(c);
            });
        },
        timeout);
}

// A name the exchange never had counts as gone at once, so pass one that an earlier wait or call
// returned.
bool CallControlTest::WaitGone(const std::string& channel, std::chrono::milliseconds timeout) {
    return server_->exchange().WaitFor(
        [&](const std::vector<amisim::ChannelInfo>& channels) {
            return std::none_of(channels.begin(), channels.end(),
                                [&](const amisim::ChannelInfo& c) { return c.snapshot.name == channel; });
        },
        timeout);
}

std::string CallControlTest::NthAction(const std::string& name, std::size_t n) {
    if (!server_->WaitForAction(name, n, 5s)) return {};
    // `n` starts at 1 and counts only actions of this name: the third Redirect is index 2,
    // whatever came between.
    return Line(server_->ActionsNamed(name).at(n - 1));
}

CallControlTest::AnsweredCall CallControlTest::PlaceAnsweredCall(ListWatcher& watcher,
                                                                 const std::string& device,
                                                                 const std::string& number,
                                                                 const std::string& callee_device) {
    AnsweredCall call;
    call.caller = sim().Call(device, number);
    // ASSERT needs a void function, so failures here do not stop the steps that follow. The caller
    // may get empty fields and should check `id`.
    EXPECT_NE(call.caller, "") << device;
    call.callee = WaitRinging(callee_device);
    EXPECT_NE(call.callee, "") << callee_device;
    EXPECT_TRUE(sim().AnswerChannel(call.callee));
    // Matches by channel, not by description, because other calls may be listed too, as when a
    // second call is placed to join a conference.
    auto list = watcher.Until([&](const CallList& calls) {
        return std::any_of(calls.begin(), calls.end(), [&](const ListedCall& c) {
            return c.calling && c.called && c.calling->channel == call.caller &&
                   c.called->channel == call.callee && c.calling->state == "Up" && c.called->state == "Up";
        });
    });
    if (!list) {
        // Tells a list that never came apart from a call the server does not know of.
        auto fresh = Watch("203");
        ADD_FAILURE() << watcher.Seen() << "\na new connection gets: [" << fresh.LastSeen() << "]";
    }
    if (list) {
        for (const auto& c : *list)
            if (c.calling && c.calling->channel == call.caller) call.id = c.id;
    }
    return call;
}

}  // namespace quodex::testing
