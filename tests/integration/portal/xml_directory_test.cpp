// The IP-phone directory through the real HTTP server: phones from two loopback addresses log
// in, browse pages chosen by brand, model and language, and run the user's PHP data sources.
#include <gtest/gtest.h>

#include <string>

#include "portal_fixture.hpp"

namespace quodex::testing {
namespace {

// Plays desk phones that ask for XML pages, and reads from the returned text which template was
// chosen and what filled it. XmlDirectoryTest writes the templates and PHP scripts into the
// fixture's folder, and Phone sends a GET with a given User-Agent from a given loopback address.
// Phone sends no cookie, since the login is kept for the address. Requests in a test therefore
// depend on those before them: a login, a failed try or a logout changes what the next request
// from that address gets.
constexpr const char* kPhoneA = "127.0.0.1";
constexpr const char* kPhoneB = "127.0.0.2";
// Contains "Yealink", "SIP-T4" and "T46", so the brand folder and both of its model folders match
// this phone.
constexpr const char* kYealinkT46 = "Yealink SIP-T46GS 28.83.0.50";

// Every page shows which file it came from and what it was given.
void WriteTemplates(const TempDir& dir) {
    // Shows three values parted by bars: the error, the extension of the user and the user named
    // in the query. For example, "|201|202" means no error, 201 as the extension and 202 in the
    // query.
    const std::string named = "{{Error}}|{{Extension}}|{{user}}";
    dir.Write("web/xml/en/Yealink/login.xml", "<?xml version=\"1.0\"?><Login>" + named + "</Login>");
    dir.Write("web/xml/en/Yealink/relogin.xml", "<?xml version=\"1.0\"?><Relogin>" + named + "</Relogin>");
    dir.Write("web/xml/en/Yealink/error.xml", "<?xml version=\"1.0\"?><Error>" + named + "</Error>");
    dir.Write("web/xml/en/Yealink/dir.xml",
              "<?xml version=\"1.0\"?><Dir>en Yealink {{Extension}} {{Name}}</Dir>");
    dir.Write("web/xml/en/Yealink/T46/dir.xml", "<?xml version=\"1.0\"?><Dir>en T46 {{Extension}}</Dir>");
    // Matches SIP-T46GS as well as SIP-T48G. The first goes to T46, the shorter matching name, and
    // the second comes here because it does not contain "T46".
    dir.Write("web/xml/en/Yealink/SIP-T4/dir.xml",
              "<?xml version=\"1.0\"?><Dir>en SIP-T4 {{Extension}}</Dir>");
    // Tells removing the suffix ".xml" from removing its characters: stripping any of ".xml" from
    // the end of mail.xml would also take the l and leave "mai".
    dir.Write("web/xml/en/Yealink/mai.xml", "<?xml version=\"1.0\"?><Page>mai</Page>");
    dir.Write("web/xml/en/Yealink/mail.xml", "<?xml version=\"1.0\"?><Page>mail</Page>");
    // Has no XML declaration, which the content type of the reply depends on.
    dir.Write("web/xml/en/Yealink/plain.txt", "no declaration {{Method}} {{RemoteAddr}}");
    dir.Write("web/xml/en/Snom/dir.xml", "<?xml version=\"1.0\"?><Dir>en Snom {{Extension}}</Dir>");
    dir.Write("web/xml/en/Snom/login.xml", "<?xml version=\"1.0\"?><Login>Snom {{Error}}</Login>");
    dir.Write("web/xml/en/Direct/direct.xml", "<?xml version=\"1.0\"?><Direct>{{Extension}}</Direct>");
    dir.Write("web/xml/de/Yealink/dir.xml", "<?xml version=\"1.0\"?><Dir>de Yealink</Dir>");
    dir.Write("web/xml/fr/Yealink/dir.xml", "<?xml version=\"1.0\"?><Dir>fr Yealink</Dir>");
    dir.Write("web/xml/fr/Yealink/error.xml", "<?xml version=\"1.0\"?><Error>fr {{Error}}</Error>");
    // The contacts section repeats for each entry, and its inverted form prints "none" when the
    // list is empty. Name and sort are not in the script's JSON, so they show values from other
    // sources.
    dir.Write("web/xml/en/Yealink/contacts.xml",
              "<?xml version=\"1.0\"?><Book of=\"{{Extension}}\" count=\"{{count}}\" ratio=\"{{ratio}}\">"
              "{{#contacts}}<Entry>{{name}}={{number}}</Entry>{{/contacts}}"
              "{{^contacts}}none{{/contacts}}{{#vip}} vip{{/vip}}|{{Name}}|{{sort}}</Book>");
    dir.Write("web/xml/en/Yealink/broken.xml", "<?xml version=\"1.0\"?><Book>{{x}}</Book>");
    // The data sources run through php-cgi with the logged-in user's identity.
    dir.Write("web/php/contacts.php", R"php(<?php
header('Content-Type: application/json');
if (($_GET['empty'] ?? '') !== '') { echo json_encode(['contacts' => [], 'count' => 0, 'ratio' => 0.5]); exit; }
echo json_encode(['contacts' => [['name' => 'A&B', 'number' => '100'], ['name' => 'Carl', 'number' => '101']],
                  'count' => 2, 'ratio' => 1.5, 'vip' => true, 'Extension' => 'json-' . ($_GET['exten'] ?? '?')]);
)php");
    // Through CGI the Status header becomes the HTTP status, so the page's data source fails with
    // 500. The error page quotes the script's path and that status, not its output.
    dir.Write("web/php/broken.php", "<?php header('Status: 500 Internal Server Error'); echo 'no';");
    // Bob has a folder of his own.
    dir.Write("bob/xml/en/Yealink/dir.xml", "<?xml version=\"1.0\"?><Dir>bob's {{Extension}}</Dir>");
}

class XmlDirectoryTest : public PortalTest {
  protected:
    // The base class is built first, so dir already exists here. GoogleTest makes a new fixture
    // object for each test, so templates and phone sessions start afresh.
    XmlDirectoryTest() { WriteTemplates(dir); }

    HttpReply Phone(const std::string& target, const char* from = kPhoneA,
                    const std::string& user_agent = kYealinkT46) {
        // The last argument is the local address to connect from, which is what the server sees as
        // the phone.
        return Get(target, {{"User-Agent", user_agent}}, "GET", "", from);
    }
};

TEST_F(XmlDirectoryTest, LoginIsKeptPerPhoneAddressUntilLogout) {
    auto before = Phone("/xml/dir.xml");
    // A phone without a session gets the login page with status 200, not an error status.
    EXPECT_EQ(before.status, 200);
    EXPECT_EQ(before.body, "<?xml version=\"1.0\"?><Login>(Get) session was not found||</Login>");
    EXPECT_EQ(before.headers["content-type"], "text/xml; charset=utf-8");
    EXPECT_EQ(before.headers["content-length"], std::to_string(before.body.size()));

    auto login = Phone("/xml/dir.xml?user=201&pass=pw201");
    EXPECT_EQ(login.status, 200);
    // The login request is answered with the requested page itself, so the phone needs no
    // redirect.
    EXPECT_EQ(login.body, "<?xml version=\"1.0\"?><Dir>en T46 201</Dir>");

    // The same phone again, without credentials; another phone is not logged in.
    EXPECT_EQ(Phone("/xml/dir.xml").body, "<?xml version=\"1.0\"?><Dir>en T46 201</Dir>");
    EXPECT_EQ(Phone("/xml/dir.xml", kPhoneB).body,
              "<?xml version=\"1.0\"?><Login>(Get) session was not found||</Login>");

    // The login also admits the phone to the user's PHP pages, and only that phone.
    auto page = Get("/php/contacts.php", {}, "GET", "", kPhoneA);
    EXPECT_EQ(page.status, 200) << page.body;
    // The script builds this value from its exten parameter, which the request did not send;
    // "json-201" shows that the server passed on the logged-in user's extension.
    EXPECT_NE(page.body.find("\"Extension\":\"json-201\""), std::string::npos) << page.body;
    EXPECT_EQ(Get("/php/contacts.php", {}, "GET", "", kPhoneB).status, 403);

    auto logout = Phone("/xml/dir.xml?logout=1");
    // The page still names 201, although the session ends with this request; the next one finds
    // none.
    EXPECT_EQ(logout.body, "<?xml version=\"1.0\"?><Login>|201|</Login>");
    EXPECT_EQ(Phone("/xml/dir.xml").body,
              "<?xml version=\"1.0\"?><Login>(Get) session was not found||</Login>");
    EXPECT_EQ(Get("/php/contacts.php", {}, "GET", "", kPhoneA).status, 403);

    // The phone's password never reaches a log line.
    for (const auto& line : logs.Lines()) EXPECT_EQ(line.find("pw201"), std::string::npos) << line;
}

TEST_F(XmlDirectoryTest, FailedLoginsEndTheSession) {
    struct Case {
        const char* name;
        std::string query;
        std::string body;
    };
    // A wrong password for a known user shows the extension, an unknown user leaves it blank.
    // Naming 202 without a password gives the plain login page, in which the extension is still
    // 201, the user who was logged in.
    const Case cases[] = {
        {"wrong password", "?user=201&pass=nope",
         "<?xml version=\"1.0\"?><Relogin>Bad Username/Password. |201|201</Relogin>"},
        {"unknown user", "?user=999&pass=pw201",
         "<?xml version=\"1.0\"?><Relogin>Bad Username||999</Relogin>"},
        {"unknown user without password", "?user=999",
         "<?xml version=\"1.0\"?><Relogin>Bad Username||999</Relogin>"},
        {"another user named", "?user=202", "<?xml version=\"1.0\"?><Login>|201|202</Login>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case ends the session, so it has to be opened anew; without it, the check after the
        // bad request would pass for no reason.
        ASSERT_EQ(Phone("/xml/dir.xml?user=201&pass=pw201").body,
                  "<?xml version=\"1.0\"?><Dir>en T46 201</Dir>");
        EXPECT_EQ(Phone("/xml/dir.xml" + c.query).body, c.body);
        // Asks again without a query, since the reply to the bad request alone would not show that
        // the old session is gone.
        EXPECT_EQ(Phone("/xml/dir.xml").body,
                  "<?xml version=\"1.0\"?><Login>(Get) session was not found||</Login>");
    }
    // Naming the logged-in user again without a password keeps the session.
    ASSERT_EQ(Phone("/xml/dir.xml?user=201&pass=pw201").status, 200);
    // This is the counterpart of the case naming 202: the same form of query, but with the
    // session's own user.
    EXPECT_EQ(Phone("/xml/dir.xml?user=201").body, "<?xml version=\"1.0\"?><Dir>en T46 201</Dir>");
}

// Guessing a desk phone's PIN is slowed like the portal's logins, and counted with them: the
// account waits on every login, from every address.
TEST_F(XmlDirectoryTest, FailedPhoneLoginsMakeTheNextTryWait) {
    const std::string wrong = "<?xml version=\"1.0\"?><Relogin>Bad Username/Password. |201|201</Relogin>";
    // All six wrong tries are still answered with the relogin page; the sixth starts the wait,
    // which the seventh try meets.
    for (int i = 1; i <= 6; ++i) EXPECT_EQ(Phone("/xml/dir.xml?user=201&pass=9876").body, wrong) << i;
    // The password is right this time and is refused all the same, because the wait applies before
    // a login can succeed.
    auto refused = Phone("/xml/dir.xml?user=201&pass=pw201");
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.headers["retry-after"], "1");
    EXPECT_EQ(refused.body, "Too many failed logins; try again in 1s\n");
    EXPECT_EQ(Phone("/xml/dir.xml").body,
              "<?xml version=\"1.0\"?><Login>(Get) session was not found||</Login>")
        << "a request without a password is no try";
    // Uses a third address and the form login, so neither a new address nor another way in gets
    // round the wait.
    EXPECT_EQ(Get("/login", {{"Content-Type", "application/x-www-form-urlencoded"}}, "POST",
                  "username=201&password=pw201", "127.0.0.3")
                  .status,
              429)
        << "the portal login of the account, from elsewhere";
    EXPECT_EQ(Phone("/xml/dir.xml?user=202&pass=4321", kPhoneB).status, 200) << "another account";

    // The test clock stands still, so the wait ends here and not by real time passing. Exactly
    // 1000 ms is enough for the announced 1s.
    login_clock_ms += 1000;
    EXPECT_EQ(Phone("/xml/dir.xml?user=201&pass=pw201").body, "<?xml version=\"1.0\"?><Dir>en T46 201</Dir>");
    // Five of the six failures are logged in this form; the sixth line carries the wait as well
    // and is counted separately below.
    EXPECT_EQ(logs.Count("(XmlHandler) failed login from 127.0.0.1 as \"201\""), 5u);
    EXPECT_EQ(logs.Count("(XmlHandler) failed login from 127.0.0.1 as \"201\"; the next try waits 1s"), 1u);
    // Looks for the wrong PIN, since a mistyped password must stay out of the log as well.
    for (const auto& line : logs.Lines()) EXPECT_EQ(line.find("9876"), std::string::npos) << line;
}

TEST_F(XmlDirectoryTest, PagesComeFromTheLoggedInUsersFolder) {
    // Bob's password is his mailbox's; his pages come from his own folder.
    EXPECT_EQ(Phone("/xml/dir.xml?user=202&pass=4321", kPhoneB).body,
              "<?xml version=\"1.0\"?><Dir>bob's 202</Dir>");
    // Logs in a second phone while bob's session is open, so the next two requests show that
    // neither login replaced the other.
    ASSERT_EQ(Phone("/xml/dir.xml?user=201&pass=pw201", kPhoneA).status, 200);
    // Bob's folder has no T46 page, so his phone gets the brand's page although its model matches
    // T46 in the portal's folder.
    EXPECT_EQ(Phone("/xml/dir.xml", kPhoneB).body, "<?xml version=\"1.0\"?><Dir>bob's 202</Dir>");
    EXPECT_EQ(Phone("/xml/dir.xml", kPhoneA).body, "<?xml version=\"1.0\"?><Dir>en T46 201</Dir>");
}

TEST_F(XmlDirectoryTest, TemplateChoice) {
    // One login serves the whole table: the session belongs to the address, so changing the
    // User-Agent from row to row keeps it.
    ASSERT_EQ(Phone("/xml/dir.xml?user=201&pass=pw201").status, 200);
    struct Case {
        const char* name;
        // In m%2A.xml, %2A is an asterisk. Taken as a pattern, "m*.xml" would match mai.xml and
        // mail.xml; taken as a name, it matches nothing.
        std::string target;
        std::string user_agent;
        // An unknown page is still 200 when an error template exists for the phone. The 400 rows
        // have none to show, as for the Cisco phone, or name a language without a folder, and get
        // plain text.
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"model before brand, shortest model name", "/xml/dir.xml", kYealinkT46, 200,
         "<?xml version=\"1.0\"?><Dir>en T46 201</Dir>"},
        {"the other model", "/xml/dir.xml", "Yealink SIP-T48G", 200,
         "<?xml version=\"1.0\"?><Dir>en SIP-T4 201</Dir>"},
        {"brand without a matching model", "/xml/dir.xml", "Yealink SIP-T21P", 200,
         "<?xml version=\"1.0\"?><Dir>en Yealink 201 Alice</Dir>"},
        {"brand names are case-sensitive", "/xml/dir.xml", "Snom 320", 200,
         "<?xml version=\"1.0\"?><Dir>en Snom 201</Dir>"},
        {"only .xml is taken off the name", "/xml/mail.xml", kYealinkT46, 200,
         "<?xml version=\"1.0\"?><Page>mail</Page>"},
        {"path language wins over the query", "/xml/de/dir.xml?lang=fr", kYealinkT46, 200,
         "<?xml version=\"1.0\"?><Dir>de Yealink</Dir>"},
        {"query language", "/xml/dir.xml?lang=fr", kYealinkT46, 200,
         "<?xml version=\"1.0\"?><Dir>fr Yealink</Dir>"},
        {"a file named by the path is used as it is", "/xml/en/Direct/direct.xml", "no brand at all", 200,
         "<?xml version=\"1.0\"?><Direct>201</Direct>"},
        {"unknown page", "/xml/nothing.xml", kYealinkT46, 200,
         "<?xml version=\"1.0\"?><Error>Not Found|201|</Error>"},
        {"unknown page, error page of the language", "/xml/nothing.xml?lang=fr", kYealinkT46, 200,
         "<?xml version=\"1.0\"?><Error>fr Not Found</Error>"},
        {"no template for the phone at all", "/xml/dir.xml", "Cisco/SPA504G", 400, "Not Found\n"},
        {"language outside the xml folder", "/xml/dir.xml?lang=../../etc", kYealinkT46, 400,
         "Language folder was not found under xml/\n"},
        {"language that is no folder", "/xml/dir.xml?lang=it", kYealinkT46, 400,
         "Language folder was not found under xml/\n"},
        {"pattern characters are part of the name", "/xml/m%2A.xml", kYealinkT46, 200,
         "<?xml version=\"1.0\"?><Error>Not Found|201|</Error>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = Phone(c.target, kPhoneA, c.user_agent);
        EXPECT_EQ(reply.status, c.status);
        if (!c.body.empty()) {
            EXPECT_EQ(reply.body, c.body);
        }
        if (c.status == 400) {
            EXPECT_EQ(reply.headers["content-type"], "text/plain; charset=utf-8");
        }
    }
    // "snom320" holds no folder name in its case: nothing matches.
    EXPECT_EQ(Phone("/xml/dir.xml", kPhoneA, "snom320/8.7.3").status, 400);
}

TEST_F(XmlDirectoryTest, DataSourcesFillThePage) {
    ASSERT_EQ(Phone("/xml/dir.xml?user=201&pass=pw201").status, 200);

    // The JSON object comes first, then the request, the query and the user record.
    auto book = Phone("/xml/contacts.xml?sort=name");
    EXPECT_EQ(book.status, 200);
    // Extension is both in the JSON and in the user record, and the JSON's "json-201" wins. The
    // sort value comes from the query and Alice from the user record; the ampersand in "A&B" is
    // escaped to keep the XML valid.
    EXPECT_EQ(book.body,
              "<?xml version=\"1.0\"?><Book of=\"json-201\" count=\"2\" ratio=\"1.5\">"
              "<Entry>A&amp;B=100</Entry><Entry>Carl=101</Entry> vip|Alice|name</Book>");
    EXPECT_EQ(book.headers["content-type"], "text/xml; charset=utf-8");
    EXPECT_EQ(book.headers["content-length"], std::to_string(book.body.size()));

    // With empty=1 the script leaves out Extension and vip, so the extension falls back to the
    // user's own 201 and no "vip" is printed. Without sort in the query, the last field is blank.
    EXPECT_EQ(Phone("/xml/contacts.xml?empty=1").body,
              "<?xml version=\"1.0\"?><Book of=\"201\" count=\"0\" ratio=\"0.5\">none|Alice|</Book>");

    // A failing data source shows the error page.
    EXPECT_EQ(Phone("/xml/broken.xml").body, "<?xml version=\"1.0\"?><Error>(PhpGetJson) " + web() +
                                                 "/php/broken.php returned 500|201|</Error>");

    // A page without a data source gets the type its body shows.
    auto plain = Phone("/xml/plain.txt");
    EXPECT_EQ(plain.status, 200);
    // The phone's source port is not known in advance, so it is copied from the reply; the
    // comparison covers the method, the address and the text before the port.
    EXPECT_EQ(plain.body, "no declaration GET 127.0.0.1:" + plain.body.substr(plain.body.rfind(':') + 1));
    EXPECT_EQ(plain.headers["content-type"], "text/plain; charset=utf-8");
}

TEST_F(XmlDirectoryTest, PrefixedRouteServesTheSameDirectory) {
    auto login = Phone("/kivo/xml/dir.xml?user=201&pass=pw201");
    EXPECT_EQ(login.status, 200);
    EXPECT_EQ(login.body, "<?xml version=\"1.0\"?><Dir>en T46 201</Dir>");
    // Asks by the unprefixed path without credentials, so the login made under /kivo must count
    // for both routes.
    EXPECT_EQ(Phone("/xml/dir.xml").body, "<?xml version=\"1.0\"?><Dir>en T46 201</Dir>");
}

}  // namespace
}  // namespace quodex::testing
