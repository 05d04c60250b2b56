// The portal's cookie session: encoding, verification, age limit and the Set-Cookie texts.
#include "util/cookie_session.hpp"

#include <gtest/gtest.h>

#include "util/cookie_header.hpp"

namespace quodex::util {
namespace {

// Runs SessionCookies on a clock the tests control: each test captures its variable now by
// reference and moves it to age a cookie without waiting. Save produces the full Set-Cookie text,
// CookieOf cuts it down to what a browser sends back, and GetSession reads that from a Cookie
// header; Encode and Decode work on the bare value. Keys are random for each SessionCookies
// object, so tests compare decoded contents, errors and attributes, not fixed cookie values.
constexpr std::int64_t kStart = 1'700'000'000;

// Every call gives new keys, so cookies made by one object do not open in another built from a
// second call; the "other keys" case relies on this.
SessionKeys Keys() {
    auto keys = SessionKeys::Generate();
    EXPECT_FALSE(keys.err);
    return keys.value;
}

// Cuts at the first ';', so "OSTREL-Quodex=abc; Path=/" becomes "OSTREL-Quodex=abc". Text without
// a ';' is returned whole.
std::string CookieOf(const std::string& set_cookie) {
    return set_cookie.substr(0, set_cookie.find(';'));
}

// The name has to match in full, blanks around the pair and quotes around the value are removed,
// and the first of two equal names wins. A name without '=' does not count as a cookie.
TEST(CookieHeader, ReadsTheNamedCookie) {
    struct Case {
        std::string header;
        std::string name;
        bool found;
        std::string value;
    } cases[] = {
        {"a=1; OSTREL-Quodex=xyz; b=2", "OSTREL-Quodex", true, "xyz"},
        {"OSTREL-Quodex=\"quoted\"", "OSTREL-Quodex", true, "quoted"},
        {"xOSTREL-Quodex=no; OSTREL-Quodexx=no", "OSTREL-Quodex", false, ""},
        {"  elastixSession=abc  ;x=y", "elastixSession", true, "abc"},
        {"elastixSession=first; elastixSession=second", "elastixSession", true, "first"},
        {"", "elastixSession", false, ""},
        {"elastixSession", "elastixSession", false, ""},
    };
    for (const auto& c : cases) {
        auto r = ReadCookie(c.header, c.name);
        EXPECT_EQ(r.ok(), c.found) << c.header;
        if (c.found) {
            EXPECT_EQ(r.value, c.value) << c.header;
        } else {
            EXPECT_EQ(r.err.text(), "http: named cookie not present") << c.header;
        }
    }
}

TEST(SessionCookies, ValuesSurviveTheRoundTripAndAreNotReadable) {
    std::int64_t now = kStart;
    SessionCookies cookies(Keys(), [&] { return now; });
    CookieSession s;
    // The third value contains the characters that separate or quote cookies and form fields, so
    // it would come back damaged if the encoding did not shield them.
    s.Values = {{"Exten", "201"}, {"User", "admin"}, {"odd", "a=b&c;d \"e\""}};
    s.MaxAge = kSessionMaxAge;
    auto saved = cookies.Save(s);
    ASSERT_TRUE(saved.ok()) << saved.err.text();
    EXPECT_EQ(saved.value.find("201"), std::string::npos) << "the content is encrypted";
    EXPECT_EQ(saved.value.find("admin"), std::string::npos);

    now += 3600;
    auto back = cookies.GetSession("other=1; " + CookieOf(saved.value));
    ASSERT_FALSE(back.err) << back.err.text();
    EXPECT_EQ(back.value.Values, s.Values);

    // No cookie at all: a new, empty session and no error.
    auto none = cookies.GetSession("other=1");
    EXPECT_FALSE(none.err);
    EXPECT_TRUE(none.value.Values.empty());
}

TEST(SessionCookies, CookiesThatFailVerification) {
    std::int64_t now = kStart;
    SessionCookies cookies(Keys(), [&] { return now; });
    // Encode returns only the value, without name or attributes, so the cases can alter it
    // directly and add the cookie name later.
    auto value = cookies.Encode({{"Exten", "201"}});
    ASSERT_TRUE(value.ok());
    const std::string good = value.value;
    // A change in the middle (flip one character within the alphabet) and at the end.
    std::string flipped = good;
    // The replacement is always a different character but still a base64 one, so the value remains
    // decodable and it is the verification that has to refuse it.
    flipped[good.size() / 2] = flipped[good.size() / 2] == 'A' ? 'B' : 'A';
    std::string last = good;
    // In base64 'A' is 0 and 'Q' is 16, both with their low four bits zero. The change therefore
    // hits bits that carry data, not the unused ones a final character may have.
    last.back() = last.back() == 'A' ? 'Q' : 'A';

    SessionCookies restarted(Keys(), [&] { return now; });  // new keys: the process restarted
    auto other = restarted.Encode({{"Exten", "201"}});
    ASSERT_TRUE(other.ok());

    // One text for nearly every kind of damage: the error does not tell a wrong key from a
    // truncated or altered value. Only excessive length is reported separately.
    const std::string invalid = "(Decode) the cookie value is not valid";
    struct Case {
        const char* name;
        std::string value;
        std::string error;
    } cases[] = {
        {"flipped", flipped, invalid},
        {"last character", last, invalid},
        {"truncated", good.substr(0, good.size() - 4), invalid},
        {"appended", good + "AAAA", invalid},
        {"not base64", good.substr(0, 10) + "!" + good.substr(11), invalid},
        {"padded", good + "=", invalid},
        {"empty", "", invalid},
        {"too short", "AAAA", invalid},
        {"other keys", other.value, invalid},
        {"too long", std::string(5000, 'A'), "(Decode) the cookie value is too long"},
    };
    for (const auto& c : cases) {
        // A cookie that is present but empty is an error, unlike a missing cookie, which gives a
        // new session without one. A refused cookie must also leave no values behind for a caller
        // that overlooks the error.
        auto got = cookies.GetSession(std::string("OSTREL-Quodex=") + c.value);
        EXPECT_EQ(got.err.text(), c.error) << c.name;
        EXPECT_TRUE(got.value.Values.empty()) << c.name;
    }
    EXPECT_FALSE(cookies.GetSession("OSTREL-Quodex=" + good).err) << "the original still verifies";
}

TEST(SessionCookies, ThirtyDaysIsTheAgeLimit) {
    std::int64_t now = kStart;
    SessionCookies cookies(Keys(), [&] { return now; });
    auto value = cookies.Encode({{"Exten", "201"}});
    ASSERT_TRUE(value.ok());
    // The limit is inclusive: an age of 2592000 seconds, 30 times 86400, still passes, and one
    // second more is refused.
    now = kStart + kSessionMaxAge;
    EXPECT_FALSE(cookies.Decode(value.value).err) << "exactly 30 days old";
    now = kStart + kSessionMaxAge + 1;
    EXPECT_EQ(cookies.Decode(value.value).err.text(), "(Decode) the cookie has expired");
}

// A logout revokes the cookie in every copy (the portal's, the WebSocket endpoint's) until it
// ages out; other cookies of the same user live on.
TEST(SessionCookies, ALoggedOutCookieIsRefusedUntilItAgesOut) {
    std::int64_t now = kStart;
    SessionCookies cookies(Keys(), [&] { return now; });
    // Copied before the logout on purpose: the copy can only learn of the later Revoke if copies
    // share the list of revoked cookies.
    const SessionCookies copy = cookies;
    const std::string phone = "OSTREL-Quodex=" + cookies.Encode({{"Exten", "201"}}).value;
    // Same contents and same second as the phone's cookie, yet revoking one must leave the other
    // valid, so a revocation has to identify the single cookie and not the user.
    const std::string browser = "a=1; OSTREL-Quodex=" + cookies.Encode({{"Exten", "201"}}).value;
    ASSERT_FALSE(copy.GetSession(browser).err);

    now += 3600;
    // Takes the whole Cookie header, as GetSession does, and finds the session cookie among the
    // others.
    cookies.Revoke(browser);
    const std::string logged_out = "(Decode) the session was logged out";
    const SessionCookies* const both[] = {&cookies, &copy};
    for (const SessionCookies* c : both) {
        auto got = c->GetSession(browser);
        EXPECT_EQ(got.err.text(), logged_out);
        EXPECT_TRUE(got.value.Values.empty());
        EXPECT_FALSE(c->GetSession(phone).err) << "another login of the same user";
    }
    // Revoking what opens nothing changes nothing.
    for (const char* header : {"", "OSTREL-Quodex=garbage", "other=1"}) copy.Revoke(header);
    EXPECT_FALSE(cookies.GetSession(phone).err);

    // The revocation, made an hour after login, has to be remembered for as long as the cookie
    // itself would pass. One second later the age check refuses the cookie anyway, and its message
    // takes over.
    now = kStart + kSessionMaxAge;
    EXPECT_EQ(cookies.GetSession(browser).err.text(), logged_out) << "the last second of its life";
    now += 1;
    EXPECT_EQ(cookies.GetSession(browser).err.text(), "(Decode) the cookie has expired");
}

TEST(SessionCookies, SetCookieTexts) {
    std::int64_t now = 1'000'000'000;  // 2001-09-09 01:46:40 UTC
    SessionCookies cookies(Keys(), [&] { return now; });
    CookieSession s;
    s.Values["Exten"] = "201";
    s.MaxAge = kSessionMaxAge;
    auto saved = cookies.Save(s);
    ASSERT_TRUE(saved.ok());
    // The encoded value differs on every run, so it is taken from the result and put back into the
    // expected text; what the comparison pins down is the name and the attributes.
    std::string v = CookieOf(saved.value).substr(std::string("OSTREL-Quodex=").size());
    EXPECT_EQ(saved.value,
              "OSTREL-Quodex=" + v +
                  "; Path=/; Expires=Tue, 09 Oct 2001 01:46:40 GMT; Max-Age=2592000; HttpOnly; SameSite=Lax");

    // Browsers replace a cookie only when name and path match, so the deleting text must repeat
    // Path=/ from the one that set it.
    const std::string expired =
        "OSTREL-Quodex=; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0; HttpOnly; SameSite=Lax";
    EXPECT_EQ(cookies.DestroySession(), expired);
    // A negative MaxAge marks the session as ended. Exten is still set in s, but the written value
    // must be empty.
    s.MaxAge = -1;
    EXPECT_EQ(cookies.Save(s).value, expired) << "an ended session is written as expired";
}

TEST(SessionCookies, RandomKeys) {
    EXPECT_EQ(GenerateRandomKey(64).size(), 64u);
    EXPECT_NE(GenerateRandomKey(32), GenerateRandomKey(32));
    // The second key has a proper 32 bytes, so the exception can only come from the 5-byte first
    // one.
    EXPECT_THROW(SessionCookies(SessionKeys{"short", std::string(32, 'k')}), std::invalid_argument);
}

}  // namespace
}  // namespace quodex::util
