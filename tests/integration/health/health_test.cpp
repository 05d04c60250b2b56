// /health and /metrics of the real program against the exchange simulator, and the log lines an
// operator acts on when the exchange is out of reach or the manager account lacks a class.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <boost/json/parse.hpp>

#include <fstream>
#include <sstream>
#include <thread>

#include "activecalls/ami/ami_link.hpp"
#include "activecalls/ami/command_queue.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/quodex_instance.hpp"

namespace quodex::testing {
namespace {

using namespace std::chrono_literals;

// The value of one sample line of the exposition text; -1 when it is not there.
double Sample(const std::string& text, const std::string& series) {
    // A line counts only when it begins with the full series, labels included, followed by a
    // space, so comment lines and longer series names are passed over. For "quodex_ami_link_up 1"
    // the name has 18 characters, substr(19) gives "1" and the result is 1.
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
    return -1;
}

// Polls `target` until `done` holds for its body (10 s at most); the last body.
std::string PollUntil(uint16_t port, const std::string& target, const std::function<bool(const std::string&)>& done) {
    std::string body;
    // 200 rounds with a pause of 50 ms make the 10 s; the time the requests take comes on top.
    // `done` is called only for a 200 reply, so a predicate that parses JSON never sees the body
    // of an error page.
    for (int i = 0; i < 200; ++i) {
        auto r = HttpGet(port, target);
        body = r.body;
        if (r.status == 200 && done(body)) break;
        std::this_thread::sleep_for(50ms);
    }
    // After a timeout this is a body that did not satisfy `done`, which is why the callers test
    // the same condition again on the result.
    return body;
}

// An address of this host that is not loopback; "" when it has none.
std::string NonLoopbackAddress() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return "";
    std::string found;
    for (ifaddrs* a = list; a && found.empty(); a = a->ifa_next) {
        // An interface may have no address at all, so the null check has to come before the family
        // is read.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
        if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
        char buf[INET_ADDRSTRLEN];
        // Setting `found` also ends the loop through its condition. The text is copied out of the
        // list, which is freed before the return.
        if (::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) found = buf;
    }
    ::freeifaddrs(list);
    return found;
}

const std::string kNewchannel = R"(quodex_ami_messages_total{event="Newchannel"})";
const std::string kDialOk = R"(quodex_client_actions_total{action="Dial",outcome="ok"})";

TEST(Health, CountersMoveWithACallAndHealthShowsTheLiveState) {
    QuodexInstance server;
    auto before = HttpGet(server.port, "/metrics");
    ASSERT_EQ(before.status, 200);
    EXPECT_EQ(before.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(Sample(before.body, "quodex_ami_link_up"), 1) << before.body;
    // Sample gives -1 for a series that is not in the text yet. Without the clamp to 0 the bound
    // below would be -1 + 2 = 1, and a single new channel would satisfy it.
    double channels_before = std::max(0.0, Sample(before.body, kNewchannel));
    double dials_before = std::max(0.0, Sample(before.body, kDialOk));

    auto alice = server.Login("201");
    ASSERT_TRUE(alice->Send(R"({"Action":"Dial","Dial":"202","Via":"Phone","ReqID":"h1"})"));
    ASSERT_TRUE(server.WaitForAction("Originate"));
    // Both counters must have moved within one body, because the event count and the action's
    // outcome need not change at the same moment.
    std::string after = PollUntil(server.port, "/metrics", [&](const std::string& body) {
        return Sample(body, kNewchannel) >= channels_before + 2 && Sample(body, kDialOk) >= dials_before + 1;
    });
    EXPECT_GE(Sample(after, kNewchannel), channels_before + 2) << after;
    // Equality, unlike the >= used while polling: one Dial must be counted once. The channel count
    // has only a lower bound.
    EXPECT_EQ(Sample(after, kDialOk), dials_before + 1) << after;
    EXPECT_GE(Sample(after, "quodex_ami_logins_total"), 1) << after;

    std::string health = PollUntil(server.port, "/kivo/health", [](const std::string& body) {
        auto v = boost::json::parse(body);
        return v.at("calls").as_int64() >= 1;
    });
    auto v = boost::json::parse(health);
    EXPECT_EQ(v.at("ami").at("state").as_string(), "up") << health;
    EXPECT_FALSE(v.at("ami").at("since").is_null()) << health;
    EXPECT_LT(v.at("ami").at("seconds_since_last_message").to_number<double>(), 60) << health;
    EXPECT_GE(v.at("calls").as_int64(), 1) << health;
    EXPECT_GE(v.at("channels").as_int64(), 2) << health;
    EXPECT_GE(v.at("clients").as_int64(), 1) << health;
    EXPECT_TRUE(v.at("last_cdr_error").is_null()) << health;

    // An account with every class: the probes after login found nothing missing. Their answers
    // came before the call's events on the one connection.
    ASSERT_TRUE(server.WaitForAction("CoreSettings"));
    // The absence of a message proves something only once the probes have been answered, so this
    // check stands after the call has been seen in the counters.
    EXPECT_EQ(server.process().Stderr().find("lacks the write permission"), std::string::npos)
        << server.process().Stderr();

    // The exchange goes away: the reason is logged with the address, and health says so.
    uint16_t ami_port = server.sim().Port();
    server.sim().Stop();
    EXPECT_TRUE(server.process().WaitForStderr(
        "error: AMI connection to 127.0.0.1:" + std::to_string(ami_port) + " failed: Connection refused", 20s))
        << server.process().Stderr();
    std::string down = PollUntil(server.port, "/health", [](const std::string& body) {
        return boost::json::parse(body).at("ami").at("state").as_string() == "down";
    });
    EXPECT_EQ(boost::json::parse(down).at("ami").at("state").as_string(), "down") << down;
    // One read is enough here, because /health has already reported the link as down.
    EXPECT_EQ(Sample(HttpGet(server.port, "/metrics").body, "quodex_ami_link_up"), 0);
    // The server keeps connecting to its configured port, so the simulator must come back on that
    // one. The login at start-up is the first, so waiting for two shows that the link was made
    // anew.
    server.sim().Start(ami_port);
    EXPECT_TRUE(server.sim().WaitForLogins(2, 20s));
}

TEST(Health, OtherAddressesNeedTheSettingOrTheAdministrator) {
    std::string address = NonLoopbackAddress();
    if (address.empty()) GTEST_SKIP() << "this host has no address but loopback (the address check has unit tests)";
    QuodexOptions options;
    options.quodex = "AdminPassword = adminpw\n";
    QuodexInstance server(options);

    for (const char* target : {"/health", "/metrics", "/kivo/metrics"}) {
        // Each target is asked twice with nothing but the address changed, so the 403 can come
        // only from the address check and not from the path.
        EXPECT_EQ(HttpGet(server.port, target).status, 200) << target << " from loopback";
        EXPECT_EQ(HttpGet(server.port, target, {}, "GET", "", address).status, 403) << target << " from " << address;
    }

    // The administrator's session opens them from anywhere; a user's does not.
    auto admin = HttpGet(server.port, "/adminlogin", {{"Content-Type", "application/x-www-form-urlencoded"}}, "POST",
                         "username=admin&password=adminpw&Login=Login");
    ASSERT_EQ(admin.status, 302) << admin.body;
    // Only the name=value part goes back in a Cookie header: "sid=abc; Path=/" becomes "sid=abc".
    // Without a semicolon find gives npos and substr keeps the whole text.
    std::string admin_cookie = admin.headers["set-cookie"].substr(0, admin.headers["set-cookie"].find(';'));
    EXPECT_EQ(HttpGet(server.port, "/health", {{"Cookie", admin_cookie}}, "GET", "", address).status, 200);
    std::string user_cookie = PortalLogin(server.port, "201", "pw1");
    ASSERT_FALSE(user_cookie.empty());
    // The user is logged in and still gets 403, so it is the administrator's role that opens the
    // page, not just having a session.
    EXPECT_EQ(HttpGet(server.port, "/health", {{"Cookie", user_cookie}}, "GET", "", address).status, 403);

    // The setting, read again on /reload.
    std::string path = (server.dir.path() / "quodex.cfg").string();
    std::ifstream in(path);
    std::string cfg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "[Quodex]\n" is 9 characters long. The key goes directly below the heading so that it
    // belongs to this section. The first range is reserved for documentation and does not cover
    // the host, so access depends on the second entry of the list being read too.
    cfg.replace(cfg.find("[Quodex]\n"), 9, "[Quodex]\nMonitoringAddresses = 198.51.100.0/24, " + address + "/32\n");
    // The temporary stream is closed at the end of this statement, so the whole text is in the
    // file before /reload reads it.
    std::ofstream(path) << cfg;
    ASSERT_EQ(HttpGet(server.port, "/reload").status, 200);
    auto allowed = HttpGet(server.port, "/metrics", {}, "GET", "", address);
    EXPECT_EQ(allowed.status, 200);
    EXPECT_GE(Sample(allowed.body, "quodex_ami_logins_total"), 1) << allowed.body;
}

TEST(Health, AnAccountWithoutAClassIsToldAtLogin) {
    QuodexOptions options;
    // "config" is the class left out; the message awaited below must name it.
    options.write_classes = {"system", "call", "originate", "command", "reporting"};
    QuodexInstance server(options);
    EXPECT_TRUE(server.process().WaitForStderr(
        "error: the AMI account lacks the write permission \"config\" (ListCategories answered \"Permission "
        "denied\"); writing the softphone peer files will fail until manager.conf grants it"))
        << server.process().Stderr();
    ASSERT_TRUE(server.WaitForAction("CoreSettings"));
    // The classes it has are not named.
    auto alice = server.Login("201");
    ASSERT_TRUE(alice->Send(R"({"Action":"Dial","Dial":"202","Via":"Phone","ReqID":"h2"})"));
    ASSERT_TRUE(server.WaitForAction("Originate"));
    // The call's events come after the probes' answers on the one connection.
    std::string after = PollUntil(server.port, "/metrics", [](const std::string& body) {
        // The instance is fresh, so no earlier value has to be subtracted. A series not there yet
        // gives -1 and keeps the poll going.
        return Sample(body, kNewchannel) >= 2;
    });
    ASSERT_GE(Sample(after, kNewchannel), 2) << after;
    // Taken after the poll and used for all three checks, so that an unwanted message from any
    // probe would already be in it.
    std::string err = server.process().Stderr();
    EXPECT_EQ(err.find("lacks the write permission \"call\""), std::string::npos) << err;
    EXPECT_EQ(err.find("lacks the write permission \"command\""), std::string::npos) << err;
    EXPECT_EQ(err.find("lacks the write permission \"system or reporting\""), std::string::npos) << err;
}

// Drives an AmiLink directly, without the server program. One case fails while resolving the name,
// as .invalid is reserved and never resolves; the other fails while connecting, as port 1 on
// loopback normally has no listener.
TEST(Health, ConnectFailuresNameTheAddressAndTheReason) {
    struct Case {
        const char* host;
        std::string port;
        const char* reason;
    } cases[] = {
        {"no-such-host.invalid", "5038", "failed: cannot resolve the host ("},
        {"127.0.0.1", "1", "failed: Connection refused"},
    };
    for (const auto& c : cases) {
        // Created before the link so that it catches what the link logs, and anew for each case so
        // that the count of three lines starts from zero.
        LogCapture log;
        ami::AmiCommandQueue queue;
        // The settings come from a callback that holds `c` by reference; this is valid because the
        // link ends with the loop's iteration.
        ami::AmiLink link(queue, [](std::string_view) {}, [&c] {
            ami::AmiLinkSettings s;
            s.host = c.host;
            s.port = c.port;
            return s;
        });
        // RunAmi returns true although the connection failed, so the failure is told by the log
        // lines and not by the return value.
        EXPECT_TRUE(link.RunAmi()) << c.host;
        auto lines = log.Lines();
        // An ASSERT, because the lines are indexed right after it.
        ASSERT_EQ(lines.size(), 3u) << c.host;
        EXPECT_EQ(lines[0], "AMI failed to connect. Asterisk is down");
        std::string want = std::string("AMI connection to ") + c.host + ":" + c.port + " " + c.reason;
        // rfind with position 0 is a prefix test. For the unresolved host `want` ends at the
        // opening parenthesis, since the resolver's own text differs between systems.
        EXPECT_EQ(lines[2].rfind(want, 0), 0u) << lines[2];
    }
}

}  // namespace
}  // namespace quodex::testing
