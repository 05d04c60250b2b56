// The real quodex program with HTTPS and WSS beside plain HTTP, a certificate from a throw-away
// authority, the exchange simulator behind it, and clients that say they come through a proxy.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <string>

#include "support/child_process.hpp"
#include "support/http_client.hpp"
#include "support/https_client.hpp"
#include "support/quodex_instance.hpp"
#include "support/temp_dir.hpp"
#include "support/throwaway_ca.hpp"

namespace quodex::testing {
namespace {

using namespace std::chrono_literals;

// Logins are posted as username=...&password=... and need this type; /login without a body is
// fetched as a page.
const HttpHeaders kForm = {{"Content-Type", "application/x-www-form-urlencoded"}};

// Changes the first occurrence only. Replacing "[AMI]" by a setting followed by "[AMI]" therefore
// adds that setting at the end of the section before it. A missing `from` fails the test but still
// returns the text, as ASSERT cannot be used in a function that returns a value.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    // std::string::replace throws when the position is npos, so the failed search must not get
    // that far.
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Nothing runs until a test calls Start, because tests need different settings. Config and
// WriteConfig use the server's directory and must come after it.
class TlsBinary : public ::testing::Test {
  protected:
    void Start(const std::string& extra = "") {
        // The port is chosen here and not by the server, so that it can go into the configuration
        // and the clients know it.
        tls_port = FreePort();
        QuodexOptions o;
        // `extra` follows these lines directly and lands in the same section, so it must consist
        // of whole lines.
        o.quodex = "TlsCertificateFile = " + ca.server().cert_file.string() +
                   "\nTlsKeyFile = " + ca.server().key_file.string() + "\nTlsListenPort = " + std::to_string(tls_port) +
                   "\n" + extra;
        server = std::make_unique<QuodexInstance>(o);
        // Without this file the clients could not verify a certificate issued by the throw-away
        // authority.
        options.ca_file = ca.ca().cert_file.string();
    }

    std::string Config() const { return ReadFile(server->dir.path() / "quodex.cfg"); }
    // Rewrites the file only. The tests fetch /reload afterwards to have the running server read
    // it.
    void WriteConfig(const std::string& text) const { server->dir.Write("quodex.cfg", text); }

    const ThrowawayCa& ca = ThrowawayCa::Shared();
    std::unique_ptr<QuodexInstance> server;
    std::uint16_t tls_port = 0;
    TlsClientOptions options;
};

TEST_F(TlsBinary, ServesPagesOverHttpsAndMarksTheLoginCookieSecureThere) {
    Start();
    // The message is printed once the TLS port is announced, so the first HTTPS request waits for
    // it.
    EXPECT_TRUE(server->process().WaitForStderr("HTTPS and WSS on port " + std::to_string(tls_port)));
    HttpReply page = HttpsGet(tls_port, "/login", options);
    ASSERT_EQ(page.status, 200) << page.error << server->process().Stderr();
    EXPECT_EQ(page.body, "login page");
    // The same page has to be reachable under the /kivo prefix.
    EXPECT_EQ(HttpsGet(tls_port, "/kivo/login", options).body, "login page");

    HttpReply tls_login = HttpsGet(tls_port, "/login", options, kForm, "POST", "username=201&password=pw1");
    ASSERT_EQ(tls_login.status, 200) << tls_login.error;
    const std::string& secure_cookie = tls_login.headers["set-cookie"];
    // rfind with position 0 matches only at the start, which makes this a prefix check.
    EXPECT_EQ(secure_cookie.rfind("OSTREL-Quodex=", 0), 0u) << secure_cookie;
    EXPECT_NE(secure_cookie.find("; Secure"), std::string::npos) << secure_cookie;

    HttpReply plain_login = HttpGet(server->port, "/login", kForm, "POST", "username=201&password=pw1");
    ASSERT_EQ(plain_login.status, 200) << plain_login.error;
    // A browser does not send a Secure cookie back over plain HTTP, so marking it here would lose
    // the login on that port.
    EXPECT_EQ(plain_login.headers["set-cookie"].find("Secure"), std::string::npos) << plain_login.headers["set-cookie"];

    // TLS 1.1 is refused, 1.2 taken.
    TlsClientOptions old = options;
    // Only the client's upper limit changes, so the failure comes from the two sides having no
    // version in common.
    old.max_version = TLS1_1_VERSION;
    EXPECT_NE(ProbeTls(tls_port, old).error, "");
    // Capping the client at 1.2 shows that 1.2 itself is accepted; without the cap a newer version
    // could be agreed on.
    old.max_version = TLS1_2_VERSION;
    EXPECT_EQ(ProbeTls(tls_port, old).version, "TLSv1.2");
}

TEST_F(TlsBinary, WssClientReceivesTheCallList) {
    Start();
    HttpReply login = HttpsGet(tls_port, "/login", options, kForm, "POST", "username=201&password=pw1");
    ASSERT_EQ(login.status, 200) << login.error;
    // Keeps the name=value part: "OSTREL-Quodex=abc; Secure" becomes "OSTREL-Quodex=abc". The
    // attributes are not part of what a client sends back.
    std::string cookie = login.headers["set-cookie"].substr(0, login.headers["set-cookie"].find(';'));

    WssClient client;
    // Connect returns an error text, and an empty one means the upgrade succeeded.
    ASSERT_EQ(client.Connect(tls_port, "/socket", {{"Origin", "http://pbx.example"}, {"Cookie", cookie}}, options), "");
    auto first = client.ReadUntil("ChannelsSummary");
    ASSERT_TRUE(first) << server->process().Stderr();
    EXPECT_EQ(first->rfind(R"({"MessageType":"ChannelsSummary","Calls":)", 0), 0u) << *first;

    // The simulator returns the name of the new channel, which is then looked for in the next
    // lists.
    std::string channel = server->sim().Call("SIP/201", "202");
    ASSERT_NE(channel, "");
    auto with_call = client.ReadUntil(channel, 10s);
    ASSERT_TRUE(with_call) << server->process().Stderr();
    EXPECT_NE(with_call->find("ChannelsSummary"), std::string::npos) << *with_call;
}

TEST_F(TlsBinary, ReloadReadsTheCertificateAgainAndKeepsTheOldOneWhenTheNewIsBad) {
    Start();
    TlsClientOptions any_name = options;
    // The second certificate is made out to another name, so checking names would make the probes
    // fail before their serial could be read.
    any_name.check_name = false;
    std::string first = ProbeTls(tls_port, any_name).serial;
    ASSERT_NE(first, "") << server->process().Stderr();

    // Kept so that both edits start from the first configuration and do not pile up.
    const std::string original = Config();
    // Certificate and key are swapped together, since a pair that does not match is refused, as
    // the second half of the test shows.
    WriteConfig(Replace(Replace(original, ca.server().cert_file.string(), ca.wrong_name_server().cert_file.string()),
                        ca.server().key_file.string(), ca.wrong_name_server().key_file.string()));
    HttpReply reload = HttpGet(server->port, "/reload");
    ASSERT_EQ(reload.status, 200) << reload.body;
    std::string second = ProbeTls(tls_port, any_name).serial;
    // A failed probe has an empty serial, which would also differ from the first, so emptiness is
    // ruled out separately.
    EXPECT_NE(second, "");
    EXPECT_NE(second, first);

    // A key that does not go with the certificate: /reload says so, the certificate in force stays.
    WriteConfig(Replace(original, ca.server().key_file.string(), ca.client().key_file.string()));
    reload = HttpGet(server->port, "/reload");
    EXPECT_EQ(reload.status, 500);
    EXPECT_EQ(reload.body, "TLS: the key in " + ca.client().key_file.string() +
                               " does not belong to the certificate in " + ca.server().cert_file.string() + "\n");
    // The rejected file names the first certificate again. Seeing the second one's serial shows
    // that no part of that file was taken over.
    EXPECT_EQ(ProbeTls(tls_port, any_name).serial, second);
    // Status 0 means no HTTP reply came at all, because the client gave up over the name. The next
    // request, without the name check, shows that the server itself still answers.
    EXPECT_EQ(HttpsGet(tls_port, "/login", options).status, 0) << "the name is still wrong.example's";
    EXPECT_EQ(HttpsGet(tls_port, "/login", any_name).status, 200);
}

TEST_F(TlsBinary, RedirectsPlainHttpAndBelievesOnlyTheListedProxy) {
    Start("TlsRedirect = yes\nTrustedProxies = 127.0.0.1\n");
    const HttpHeaders from_afar = {{"X-Forwarded-For", "198.51.100.7"}, {"Host", "pbx.example"}};
    HttpReply r = HttpGet(server->port, "/login?x=1", from_afar);
    EXPECT_EQ(r.status, 301);
    // Host name from the Host header, port from the TLS listener, path and query unchanged.
    EXPECT_EQ(r.headers["location"], "https://pbx.example:" + std::to_string(tls_port) + "/login?x=1");
    // The exchange's reload hook on this host is served over plain HTTP.
    EXPECT_EQ(HttpGet(server->port, "/reload").status, 200);
    // A client elsewhere, as the proxy names it, is not this host: no reload without the
    // administrator, whichever way it comes.
    EXPECT_EQ(HttpsGet(tls_port, "/reload", options, from_afar).status, 403);
    // The same connection without the header counts as a client on this host, so the header alone
    // made the difference above.
    EXPECT_EQ(HttpsGet(tls_port, "/reload", options).status, 200);
}

TEST_F(TlsBinary, WithoutTrustedProxiesForwardedForChangesNothing) {
    Start();
    const HttpHeaders claims = {{"X-Forwarded-For", "198.51.100.7"}};
    EXPECT_EQ(HttpGet(server->port, "/reload", claims).status, 200);
    EXPECT_EQ(HttpsGet(tls_port, "/reload", options, claims).status, 200);
    // And a proxy that is not this host may not make a loopback client of anyone.
    std::string cfg = Config();
    // Put in front of "[AMI]", the line ends up in the section before it. Each variant is made
    // from `cfg`, so the file never holds two such lines.
    WriteConfig(Replace(cfg, "[AMI]", "TrustedProxies = 10.0.0.1\n[AMI]"));
    ASSERT_EQ(HttpGet(server->port, "/reload").status, 200);
    EXPECT_EQ(HttpGet(server->port, "/reload", claims).status, 200);
    WriteConfig(Replace(cfg, "[AMI]", "TrustedProxies = 127.0.0.1\n[AMI]"));
    ASSERT_EQ(HttpGet(server->port, "/reload").status, 200);
    EXPECT_EQ(HttpGet(server->port, "/reload", claims).status, 403);
    // A list that cannot be read is reported and the one in force stays.
    WriteConfig(Replace(cfg, "[AMI]", "TrustedProxies = proxy.lan\n[AMI]"));
    HttpReply bad = HttpGet(server->port, "/reload");
    EXPECT_EQ(bad.status, 500);
    EXPECT_EQ(bad.body, "TrustedProxies: \"proxy.lan\" is not an address or a network\n");
    // If the unreadable list had emptied the one in force, the header would be ignored again and
    // this would be 200, as at the start of the test.
    EXPECT_EQ(HttpGet(server->port, "/reload", claims).status, 403);
}

}  // namespace
}  // namespace quodex::testing
