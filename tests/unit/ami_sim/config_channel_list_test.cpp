// The simulator answers the configuration-file actions and CoreShowChannels as Asterisk does: the
// server's after-login steps are only as good as these answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ami_test_client.hpp"
#include "simulator.hpp"

namespace amisim {
namespace {

using namespace std::chrono_literals;
using testing::AmiClient;

// A session that asked for no events: it reads answers only, whatever the exchange does meanwhile.
class AnswersOnly : public ::testing::Test {
  protected:
    // Brings up a simulator with the given dialect and logs one client in. It returns void because
    // the ASSERT macros need that, and a test calls it before Act or Bridged, which use sim_ and
    // client_.
    void StartWith(Dialect dialect) {
        Options options;
        options.pbx.dialect = dialect;
        // Calls keep ringing by default, so 202 is answered when Bridged says so and not at a
        // moment the simulator picks.
        options.pbx.default_outcome = Outcome::kRing;
        for (std::string ext : {"201", "202"}) {
            PbxUser u;
            u.extension = ext;
            u.name = "User " + ext;
            u.phone = "SIP/" + ext;
            options.pbx.users.push_back(u);
        }
        sim_ = std::make_unique<Simulator>(options);
        uint16_t port = sim_->Start();
        ASSERT_NE(port, 0);
        client_ = std::make_unique<AmiClient>(port);
        client_->Greeting();
        // The login is written by hand because it carries "Events: off". Without that header, call
        // events could arrive between an action and its answer, and Act would read the wrong
        // message.
        client_->Write("Action: Login\r\nUsername: admin\r\nSecret: secret\r\nEvents: off\r\n\r\n");
        ASSERT_NE(client_->ReadMessage().find("Authentication accepted"), std::string::npos);
    }

    // Reads exactly one message for each action. An action answered by a list needs ListOf, or the
    // rest of the list would be taken for the answer to the next action.
    std::string Act(const std::string& action) {
        client_->Write(action);
        return client_->ReadMessage();
    }

    // 201 calls 202 and 202 answers; returns {caller, callee} once they are bridged.
    std::pair<std::string, std::string> Bridged() {
        // Call gives the caller's channel name, but the callee's name is known only once its
        // channel exists. The first wait therefore finds it by device and stores it in callee for
        // AnswerChannel.
        std::string caller = sim_->Call("SIP/201", "202");
        std::string callee;
        EXPECT_TRUE(sim_->Exchange().WaitFor(
            [&](const auto& channels) {
                for (const auto& c : channels)
                    if (c.device == "SIP/202") callee = c.snapshot.name;
                return !callee.empty();
            },
            2s));
        EXPECT_TRUE(sim_->AnswerChannel(callee));
        // Waits until the caller's channel names the callee as its peer, so a list requested
        // afterwards shows the finished bridge. A missing caller counts as not yet bridged, and
        // the wait gives up after two seconds.
        EXPECT_TRUE(sim_->Exchange().WaitFor(
            [&](const auto& channels) {
                for (const auto& c : channels)
                    if (c.snapshot.name == caller) return c.bridged_with == callee;
                return false;
            },
            2s));
        return {caller, callee};
    }

    // Members are destroyed in reverse order, so the client goes away before the simulator it is
    // connected to.
    std::unique_ptr<Simulator> sim_;
    std::unique_ptr<AmiClient> client_;
};

TEST_F(AnswersOnly, ConfigFilesAreCreatedReadAndUpdatedAllOrNothing) {
    StartWith(Dialect::kAsterisk13);
    const std::string file = "iax_kivo_mobile.conf";
    // Ends without the blank line that closes a message, so that each step can add its own
    // ActionID and numbered operations before closing it.
    const std::string update =
        "Action: UpdateConfig\r\nSrcFilename: " + file + "\r\nDstFilename: " + file + "\r\n";
    // The steps share one file and build on each other, so their order matters. u1 leaves A with
    // secret=x and an empty B; u2, u3 and u4 are refused, and g3 must then read the same content
    // as g2. After u6 deletes both categories, g4 still succeeds with no categories: the file
    // itself remains, unlike in g0, where it did not exist yet.
    struct Step {
        std::string request, answer;
    } steps[] = {
        {"Action: GetConfig\r\nActionID: g0\r\nFilename: " + file + "\r\n\r\n",
         "Response: Error\r\nActionID: g0\r\nMessage: Config file not found\r\n\r\n"},
        {"Action: CreateConfig\r\nActionID: c1\r\nFilename: " + file + "\r\n\r\n",
         "Response: Success\r\nActionID: c1\r\nMessage: New configuration file created successfully\r\n\r\n"},
        {"Action: CreateConfig\r\nActionID: c2\r\nFilename: " + file + "\r\n\r\n",
         "Response: Error\r\nActionID: c2\r\nMessage: File exists\r\n\r\n"},
        {"Action: GetConfig\r\nActionID: g1\r\nFilename: " + file + "\r\n\r\n",
         "Response: Success\r\nActionID: g1\r\n\r\n"},
        {update + "ActionID: u1\r\nAction-000000: NewCat\r\nCat-000000: A\r\nAction-000001: "
                  "Append\r\nCat-000001: A\r\n"
                  "Var-000001: secret\r\nValue-000001: x\r\nAction-000002: NewCat\r\nCat-000002: B\r\n\r\n",
         "Response: Success\r\nActionID: u1\r\n\r\n"},
        {"Action: GetConfig\r\nActionID: g2\r\nFilename: " + file + "\r\n\r\n",
         "Response: Success\r\nActionID: g2\r\nCategory-000000: A\r\nLine-000000-000000: secret=x\r\n"
         "Category-000001: B\r\n\r\n"},
        // One DelCat of a missing category refuses the whole action: A stays too.
        {update + "ActionID: u2\r\nAction-000000: DelCat\r\nCat-000000: A\r\nAction-000001: "
                  "DelCat\r\nCat-000001: C\r\n\r\n",
         "Response: Error\r\nActionID: u2\r\nMessage: Delete category did not complete successfully\r\n\r\n"},
        {update + "ActionID: u3\r\nAction-000000: NewCat\r\nCat-000000: A\r\n\r\n",
         "Response: Error\r\nActionID: u3\r\nMessage: Create category did not complete successfully\r\n\r\n"},
        {update + "ActionID: u4\r\nAction-000000: Append\r\nCat-000000: C\r\nVar-000000: v\r\nValue-000000: "
                  "1\r\n\r\n",
         "Response: Error\r\nActionID: u4\r\nMessage: Given category does not exist\r\n\r\n"},
        {"Action: UpdateConfig\r\nActionID: u5\r\nSrcFilename: other.conf\r\nDstFilename: other.conf\r\n\r\n",
         "Response: Error\r\nActionID: u5\r\nMessage: Config file not found\r\n\r\n"},
        {"Action: GetConfig\r\nActionID: g3\r\nFilename: " + file + "\r\n\r\n",
         "Response: Success\r\nActionID: g3\r\nCategory-000000: A\r\nLine-000000-000000: secret=x\r\n"
         "Category-000001: B\r\n\r\n"},
        {update + "ActionID: u6\r\nAction-000000: DelCat\r\nCat-000000: A\r\nAction-000001: "
                  "DelCat\r\nCat-000001: B\r\n\r\n",
         "Response: Success\r\nActionID: u6\r\n\r\n"},
        {"Action: GetConfig\r\nActionID: g4\r\nFilename: " + file + "\r\n\r\n",
         "Response: Success\r\nActionID: g4\r\n\r\n"},
    };
    // Whole answers are compared, so header order and line ends count too. The request is printed
    // on failure to show which step broke.
    for (const auto& s : steps) EXPECT_EQ(Act(s.request), s.answer) << s.request;
}

// The list of one answered call, as the message texts in order.
std::vector<std::string> ListOf(AmiClient& client) {
    client.Write("Action: CoreShowChannels\r\nActionID: l1\r\n\r\n");
    std::vector<std::string> out;
    // Reads up to and including the Complete event. An empty message ends the loop as well and
    // stays as the last element, so a list cut short fails the callers' checks instead of looping.
    do {
        out.push_back(client.ReadMessage());
    } while (!out.back().empty() && out.back().find("CoreShowChannelsComplete") == std::string::npos);
    return out;
}

TEST_F(AnswersOnly, CoreShowChannelsOfAsterisk13NamesTheBridge) {
    StartWith(Dialect::kAsterisk13);
    auto [caller, callee] = Bridged();
    auto list = ListOf(*client_);
    // One response, one event for each of the two channels, and the closing event: 1 + 2 + 1 = 4.
    // ListItems counts just the channels, hence 2.
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(
        list[0],
        "Response: Success\r\nActionID: l1\r\nEventList: start\r\nMessage: Channels will follow\r\n\r\n");
    EXPECT_EQ(
        list[3],
        "Event: CoreShowChannelsComplete\r\nActionID: l1\r\nEventList: Complete\r\nListItems: 2\r\n\r\n");
    // Despite its name, this holds what Find returns for the caller's channel. Checking it first
    // matters because the loop below dereferences the same lookup.
    auto bridge = sim_->Exchange().Find(caller);
    ASSERT_TRUE(bridge);
    std::vector<Header> items[] = {ParseHeaders(list[1]), ParseHeaders(list[2])};
    for (const auto& item : items) {
        std::string name = FindHeader(item, "Channel");
        // The two channels may come in either order, so each item is recognised by its name and
        // the expected application follows from that.
        ASSERT_TRUE(name == caller || name == callee) << name;
        EXPECT_EQ(item[0].first, "Event");
        EXPECT_EQ(item[1].first, "ActionID");
        EXPECT_EQ(FindHeader(item, "ChannelStateDesc"), "Up");
        // Both channels carry the caller's unique id as Linkedid, which ties the two legs to one
        // call.
        EXPECT_EQ(FindHeader(item, "Linkedid"), sim_->Exchange().Find(caller)->snapshot.uniqueid);
        EXPECT_EQ(FindHeader(item, "Application"), name == caller ? "Dial" : "AppDial");
        // The duration depends on timing, so just its width is checked: eight characters, as in
        // 00:00:01.
        EXPECT_EQ(FindHeader(item, "Duration").size(), 8u);
    }
    // Checked before the comparison, since two empty values would also be equal.
    EXPECT_NE(FindHeader(items[0], "BridgeId"), "");
    EXPECT_EQ(FindHeader(items[0], "BridgeId"), FindHeader(items[1], "BridgeId"));
}

TEST_F(AnswersOnly, CoreShowChannelsOfAsterisk11NamesTheBridgedChannel) {
    StartWith(Dialect::kAsterisk11);
    auto [caller, callee] = Bridged();
    auto list = ListOf(*client_);
    ASSERT_EQ(list.size(), 4u);
    // In this dialect ActionID closes the event, whereas the Asterisk 13 list has it right after
    // the event name.
    EXPECT_EQ(
        list[3],
        "Event: CoreShowChannelsComplete\r\nEventList: Complete\r\nListItems: 2\r\nActionID: l1\r\n\r\n");
    for (const std::string& text : {list[1], list[2]}) {
        auto item = ParseHeaders(text);
        std::string name = FindHeader(item, "Channel");
        // Each item must point at the opposite leg: the caller's item names the callee, and the
        // callee's item names the caller.
        std::string other = name == caller ? callee : caller;
        EXPECT_EQ(FindHeader(item, "BridgedChannel"), other);
        EXPECT_EQ(FindHeader(item, "BridgedUniqueID"), sim_->Exchange().Find(other)->snapshot.uniqueid);
        EXPECT_EQ(FindHeader(item, "UniqueID"), sim_->Exchange().Find(name)->snapshot.uniqueid);
        // Looks for the header name itself, so a BridgeId header with an empty value would fail as
        // well.
        EXPECT_TRUE(
            std::none_of(item.begin(), item.end(), [](const Header& h) { return h.first == "BridgeId"; }));
    }
    // A restarted exchange has no channels left.
    sim_->Exchange().Restart();
    // The same logged-in session asks again after the restart. Just the last message is compared,
    // and its ListItems falls from 2 to 0.
    EXPECT_EQ(
        ListOf(*client_).back(),
        "Event: CoreShowChannelsComplete\r\nEventList: Complete\r\nListItems: 0\r\nActionID: l1\r\n\r\n");
}

}  // namespace
}  // namespace amisim
