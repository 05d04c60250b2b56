/*
 * Runs the real program against a simulated exchange. The constructor starts the simulator, writes
 * the web folder, the user list and the configuration, launches the binary and waits until its
 * manager link has settled. Tests then open logged-in WebSocket connections and look at the
 * actions the simulator recorded. Problems are reported as test expectations that don't stop the
 * run, so a failed start shows up as several failures.
 */
#include "support/quodex_instance.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "support/http_client.hpp"

namespace quodex::testing {

using namespace std::chrono_literals;

namespace {

// Phone and mobile number are derived from the extension: "201" gives "SIP/201" and "0170000201".
QuodexUser StandardUser(const std::string& extension, const std::string& name, const std::string& password) {
    QuodexUser u;
    u.exchange.extension = extension;
    u.exchange.name = name;
    u.exchange.phone = "SIP/" + extension;
    u.exchange.mobile = "0170000" + extension;
    u.password = password;
    return u;
}

// Writes one section per user, named after the extension. Mobile and Terminal are left out when
// empty, so a test can cover users without these keys.
std::string UsersFile(const std::vector<QuodexUser>& users) {
    std::string text;
    for (const auto& u : users) {
        const auto& x = u.exchange;
        text += "[" + x.extension + "]\nExtension = " + x.extension + "\nContext = " + x.context +
                "\nName = " + x.name + "\nPassword = " + u.password + "\n";
        if (!x.mobile.empty()) text += "Mobile = " + x.mobile + "\n";
        if (!u.terminal.empty()) text += "Terminal = " + u.terminal + "\n";
    }
    return text;
}

}  // namespace

std::vector<QuodexUser> StandardUsers() {
    return {StandardUser("201", "Alice", "pw1"), StandardUser("202", "Bob", "pw2"),
            StandardUser("203", "Carol", "pw3")};
}

QuodexInstance::QuodexInstance(QuodexOptions options) : options_(std::move(options)) {
    amisim::Options o;
    o.username = "kivo";
    o.secret = "s3cret";
    o.pbx = options_.exchange;
    o.write_classes = options_.write_classes;
    // Users set in options_.exchange are discarded. The simulator and the user file are both
    // filled from options_.users, so they can't disagree.
    o.pbx.users.clear();
    for (const auto& u : options_.users) o.pbx.users.push_back(u.exchange);
    sim_ = std::make_unique<amisim::Simulator>(o);
    // The simulator has to run first, because its port goes into the configuration.
    uint16_t ami_port = sim_->Start();

    for (const char* d : {"images", "css", "js", "php", "templates"}) dir.Mkdir(std::string("web/") + d);
    dir.Write("web/templates/login.html", "login page");
    dir.Write("web/templates/index.html", "index of {{Extension}}");
    users = dir.Write("users.cfg", UsersFile(options_.users)).string();
    port = FreePort();
    // The option strings are pasted in as they are, so each needs its own final line break;
    // otherwise the next section header would join its last line. Text in options_.quodex lands in
    // [Quodex], and options_.sections comes last, so it can open sections of its own.
    std::string cfg = "[Quodex]\nBaseDir = " + (dir.path() / "web").string() + "\nUsersConfFile = " + users +
                      "\nListenPort = " + std::to_string(port) + "\n" + options_.quodex +
                      "[AMI]\nManagerHost = 127.0.0.1\nManagerPort = " + std::to_string(ami_port) +
                      "\nManagerUsername = kivo\nManagerPassword = s3cret\n" + options_.ami +
                      (options_.ami_debug ? "Debug = on\n" : "") + "[WebSocket]\n" + options_.websocket_access + options_.websocket +
                      options_.sections;
    process_ = std::make_unique<ChildProcess>(
        QUODEX_BINARY, std::vector<std::string>{"--config", dir.Write("quodex.cfg", cfg).string()});
    // Any HTTP status ends the wait, as 0 means no reply. The pauses add up to 5 seconds (200
    // times 25 ms); running out isn't reported here but shows in the checks that follow.
    for (int i = 0; i < 200 && HttpGet(port, "/login").status == 0; ++i) std::this_thread::sleep_for(25ms);
    EXPECT_TRUE(sim_->WaitForLogins(1, 10s)) << process_->Stderr();
    // The two empty softphone files follow the login; after them the link is settled.
    EXPECT_TRUE(WaitForAction("CreateConfig", 2));
}

QuodexInstance::~QuodexInstance() {
    // Runs while process_ still exists, so a program that died during the test fails it even when
    // the test's own checks passed.
    EXPECT_TRUE(process_->Running()) << process_->Stderr();
}

// Logs in through the portal for a cookie and opens the WebSocket with it. The first message is
// consumed here, so the caller's next Read gets what follows it. A client is returned even when a
// step failed.
std::unique_ptr<WsClient> QuodexInstance::Connect(const std::string& user, const std::string& password,
                                                  const std::string& route, std::string* first_message) {
    auto client = std::make_unique<WsClient>();
    std::string cookie = PortalLogin(port, user, password);
    EXPECT_FALSE(cookie.empty());
    EXPECT_EQ(client->Connect(port, route, {{"Origin", "http://pbx.example"}, {"Cookie", cookie}}), "");
    auto first = client->Read();
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_TRUE(first && first->rfind(R"({"MessageType":"ChannelsSummary","Calls":)", 0) == 0)
        << first.value_or("(nothing)");
    if (first_message != nullptr) *first_message = first.value_or("");
    return client;
}

// Takes the password from the configured users. An unknown extension adds a failure and goes on
// with an empty password, so the end iterator is never dereferenced.
std::unique_ptr<WsClient> QuodexInstance::Login(const std::string& extension, const std::string& route,
                                                std::string* first) {
    auto it = std::find_if(options_.users.begin(), options_.users.end(),
                           [&](const QuodexUser& u) { return u.exchange.extension == extension; });
    EXPECT_NE(it, options_.users.end()) << "no user " << extension;
    return Connect(extension, it == options_.users.end() ? std::string() : it->password, route, first);
}

std::vector<amisim::RecordedAction> QuodexInstance::ActionsNamed(const std::string& name) const {
    std::vector<amisim::RecordedAction> out;
    for (auto& a : sim_->Actions())
        if (a.Get("Action") == name) out.push_back(std::move(a));
    return out;
}

bool QuodexInstance::WaitForAction(const std::string& name, std::size_t n,
                                   std::chrono::milliseconds timeout) {
    return sim_->WaitFor(
        [&](const auto& actions) {
            // Here n is a total, not a number of new actions. The constructor has already waited
            // for two CreateConfig actions, so a test that expects one more asks for 3.
            return static_cast<std::size_t>(std::count_if(actions.begin(), actions.end(), [&](const auto& a) {
                       return a.Get("Action") == name;
                   })) >= n;
        },
        timeout);
}

}  // namespace quodex::testing
