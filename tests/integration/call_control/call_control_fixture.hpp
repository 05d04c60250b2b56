#pragma once
// What the call-control tests share: the call list as clients receive it, a logged-in client that
// follows it, and one server with its simulated exchange per test suite, emptied between tests.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "simulator.hpp"
#include "support/quodex_instance.hpp"
#include "support/ws_client.hpp"

namespace quodex::testing {

// One party of a call as the JSON call list shows it.
struct Party {
    std::string extension, type, state, channel, req_id, trying, room;
};

struct ListedCall {
    std::string id;
    std::optional<Party> calling, called;
};

using CallList = std::vector<ListedCall>;

// The calls of a {"MessageType":"ChannelsSummary","Calls":[...]} message; nothing for any other.
std::optional<CallList> ParseCallList(std::string_view message);

// "201 Phone Up" (with " @room" when in a room and " ~Via" while a switch is pending); "-" for none.
std::string Describe(const std::optional<Party>& p);
// "201 Phone Up > 202 Phone Ringing" per call, joined by "; " in list order; "" for no calls.
std::string Describe(const CallList& calls);

// The action as "Name: value | Name: value ...", every header in the order received.
std::string Line(const amisim::RecordedAction& action);

// A logged-in client that follows the call list.
class ListWatcher {
  public:
    ListWatcher(std::unique_ptr<WsClient> client, const std::string& first_message);

    // Reads until a call list satisfies `pred` (the list at connect counts); nothing on timeout.
    std::optional<CallList> Until(const std::function<bool(const CallList&)>& pred,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(8));
    // Until Describe(list) is `description`.
    std::optional<CallList> Until(const std::string& description,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(8));
    // The last list seen, described.
    std::string LastSeen() const { return seen_.empty() ? std::string("(none)") : seen_.back(); }
    // Every list seen so far, described, one per line: for failure messages.
    std::string Seen() const;

    // Reads until a message contains `needle` (call lists passed on the way are followed).
    std::optional<std::string> Next(const std::string& needle,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(5));

    bool Send(const std::string& json) { return client_->Send(json); }
    WsClient& ws() { return *client_; }
    void Close() { client_->Close(); }

  private:
    std::unique_ptr<WsClient> client_;
    std::optional<CallList> last_;
    std::vector<std::string> seen_;
};

// Exchange options shared by every suite: the standard users; every device rings until the test
// answers it, so each state of a call can be looked at.
amisim::PbxOptions RingingExchange(amisim::Dialect dialect);

class CallControlTest : public ::testing::Test {
  protected:
    static void StartServer(QuodexOptions options);
    static void StopServer();

    // Hangs up whatever a previous test left and waits for an empty call list; forgets the actions.
    void SetUp() override { ClearExchange(); }
    void ClearExchange();

    QuodexInstance& server() { return *server_; }
    amisim::Simulator& sim() { return server_->sim(); }

    ListWatcher Watch(const std::string& extension);
    // A debug console of `extension`: it gets the error reports of every client's requests.
    std::unique_ptr<WsClient> Console(const std::string& extension = "203");

    // The ringing channel of `device` ("SIP/201", "SIP/trunk"); empty when none rings in time.
    std::string WaitRinging(const std::string& device,
                            std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Until the exchange's channel `name` exists and satisfies `pred`.
    bool WaitChannel(const std::string& name, const std::function<bool(const amisim::ChannelInfo&)>& pred,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Until the exchange no longer has the channel.
    bool WaitGone(const std::string& channel, std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // The actions named `name` received since the test began.
    std::vector<amisim::RecordedAction> Actions(const std::string& name) const {
        return server_->ActionsNamed(name);
    }
    // Waits for the n-th action named `name` and returns its line; "" when it does not come.
    std::string NthAction(const std::string& name, std::size_t n = 1);

    struct AnsweredCall {
        std::string id;      // the call's ID in the list
        std::string caller;  // the caller's channel
        std::string callee;  // the answered channel
    };
    // `device` calls `number` (a user's extension); the callee answers; the list shows both Up.
    AnsweredCall PlaceAnsweredCall(ListWatcher& watcher, const std::string& device, const std::string& number,
                                   const std::string& callee_device);

  private:
    static inline std::unique_ptr<QuodexInstance> server_;
};

// Asterisk 13 events, the server in its normal mode.
class CallControl : public CallControlTest {
  protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite() { StopServer(); }
};

// Asterisk 1.8/11 events, the server with Asterisk6 = yes.
class CallControlAsterisk6 : public CallControlTest {
  protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite() { StopServer(); }
};

// The KivoError text of the next error report on `console`; empty when none comes in time.
std::string NextError(WsClient& console, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Polls `cond` until it holds (true) or time runs out (false).
bool Eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The call of `calls` with this ID; null when there is none.
const ListedCall* FindCall(const CallList& calls, const std::string& id);

}  // namespace quodex::testing
