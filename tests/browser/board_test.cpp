// The portal in a real browser: headless Chromium against the real server and the exchange
// simulator. Users log in through the form, watch calls the exchange places, and work them from the
// board; the tests look at what the exchange received and what the page shows.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "chromium.hpp"
#include "simulator.hpp"
#include "support/child_process.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace quodex::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

constexpr int kDesktopWidth = 1100, kDesktopHeight = 760;
constexpr int kPhoneWidth = 390, kPhoneHeight = 844;

std::string Quote(const std::string& s) { return json::serialize(json::value(s)); }

// The rows of one list as "state: who device > who device", joined by "; ".
std::string RowsScript(const std::string& list) {
    return "[...document.querySelectorAll('#" + list +
           " > li')].map(li => li.dataset.state + ': ' + [...li.querySelectorAll('.party')].map(p => "
           "p.querySelector('.who').textContent + ' ' + p.querySelector('.dev').textContent).join(' > ')).join('; ')";
}

class Board : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        browser_ = Chromium::Launch(&why_).release();
        if (browser_ == nullptr) return;
        dir_ = new TempDir();
        amisim::Options o;
        o.username = "kivo";
        o.secret = "s3cret";
        // Every device rings until the test answers it, except 203's desk phone, which is busy.
        o.pbx.default_outcome = amisim::Outcome::kRing;
        o.pbx.outcomes["SIP/203"] = amisim::Outcome::kBusy;
        o.pbx.answer_after = 200ms;
        for (auto [ext, name] : {std::pair{"201", "Alice"}, {"202", "Bob"}, {"203", "Carol"}}) {
            amisim::PbxUser u;
            u.extension = ext;
            u.name = name;
            u.phone = std::string("SIP/") + ext;
            u.mobile = std::string("0170000") + ext;
            o.pbx.users.push_back(u);
        }
        sim_ = new amisim::Simulator(o);
        uint16_t ami_port = sim_->Start();
        std::string users;
        for (auto [ext, name] : {std::pair{"201", "Alice"}, {"202", "Bob"}, {"203", "Carol"}})
            users += std::string("[") + ext + "]\nExtension = " + ext + "\nContext = from-internal\nName = " + name +
                     "\nPassword = pw" + ext + "\nMobile = 0170000" + ext + "\n";
        port_ = FreePort();
        // The link counts as dead after three unanswered probes. With a browser and a sanitized
        // server on two cores, the exchange's answers can lag for a second; at a faster tick the
        // link would drop and a request made meanwhile would be refused. A restarted exchange is
        // still found again within a tick.
        std::string cfg = "[Quodex]\nBaseDir = " QUODEX_SOURCE_DIR "/web\nLanguage = en\nUsersConfFile = " +
                          dir_->Write("users.cfg", users).string() + "\nListenPort = " + std::to_string(port_) +
                          "\nAdminPassword = adminpw\n[AMI]\nManagerHost = 127.0.0.1\nManagerPort = " +
                          std::to_string(ami_port) +
                          "\nManagerUsername = kivo\nManagerPassword = s3cret\nDebug = on\n"
                          "WatchdogInterval = 1000\n[WebSocket]\nDebugConsoleAddresses = 127.0.0.1\n";
        config_ = dir_->Write("quodex.cfg", cfg).string();
        StartServer();
    }

    static void TearDownTestSuite() {
        delete server_;
        delete sim_;
        delete browser_;
        delete dir_;
        server_ = nullptr;
        sim_ = nullptr;
        browser_ = nullptr;
        dir_ = nullptr;
    }

    static void StartServer() {
        delete server_;
        server_ = new ChildProcess(QUODEX_BINARY, {"--config", config_});
        for (int i = 0; i < 200 && HttpGet(port_, "/kivo/login").status == 0; ++i) std::this_thread::sleep_for(25ms);
    }

    void SetUp() override {
        if (browser_ == nullptr) GTEST_SKIP() << "Chromium cannot start: " << why_;
        ASSERT_TRUE(server_->Running()) << server_->Stderr();
        ASSERT_TRUE(sim_->WaitForLogins(1, 10s)) << server_->Stderr();
        for (const auto& c : sim_->LiveChannels()) sim_->HangupChannel(c.snapshot.name);
        ASSERT_TRUE(sim_->Exchange().WaitFor([](const auto& channels) { return channels.empty(); }, 5s));
        sim_->ClearActions();
        browser_->ClearEvents();
    }

    static std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    // A page logged in as `ext` through the login form, typed as a user types, showing a live board.
    // `before_each_document` runs in each document the page loads, before the document's scripts.
    std::unique_ptr<Page> LoggedIn(const std::string& ext, int width = kDesktopWidth, int height = kDesktopHeight,
                                   const std::string& before_each_document = "") {
        auto page = std::make_unique<Page>(*browser_, width, height);
        if (!before_each_document.empty()) page->RunBeforeEachDocument(before_each_document);
        EXPECT_TRUE(page->Open(Url("/kivo/login")));
        page->Eval("document.querySelector('input[name=username]').focus()");
        page->Type(ext);
        page->Press("Tab");
        page->Type("pw" + ext);
        page->Press("Enter");
        EXPECT_TRUE(page->WaitFor("document.body.classList.contains('board') && "
                                  "document.getElementById('link').dataset.state === 'connected'",
                                  20s))
            << page->Text("location.href + ' ' + document.body.innerText") << "\n"
            << ::testing::PrintToString(page->Errors());
        return page;
    }

    static std::string Ringing(const std::string& device) {
        for (int i = 0; i < 100; ++i) {
            for (const auto& c : sim_->LiveChannels())
                if (c.device == device && c.snapshot.state == 5) return c.snapshot.name;
            std::this_thread::sleep_for(50ms);
        }
        return "";
    }

    // `from` calls `number`; `callee` answers. Returns {caller channel, callee channel}.
    static std::pair<std::string, std::string> Answered(const std::string& from, const std::string& number,
                                                        const std::string& callee) {
        std::string caller = sim_->Call(from, number);
        std::string rung = Ringing(callee);
        EXPECT_FALSE(rung.empty());
        EXPECT_TRUE(sim_->AnswerChannel(rung));
        return {caller, rung};
    }

    // The n-th action named `name` the exchange received since the test began, waited for.
    static std::optional<amisim::RecordedAction> Action(const std::string& name, std::size_t n = 1) {
        std::optional<amisim::RecordedAction> found;
        sim_->WaitFor(
            [&](const auto& actions) {
                std::size_t seen = 0;
                for (const auto& a : actions)
                    if (a.Get("Action") == name && ++seen == n) {
                        found = a;
                        return true;
                    }
                return false;
            },
            8s);
        if (!found) {
            // What the exchange got instead, and what the server said: a link the server gave up
            // on (unanswered probes) or a refused request shows here.
            std::string got;
            for (const auto& a : sim_->Actions()) got += a.Get("Action") + "/" + a.Get("ActionID") + " ";
            ADD_FAILURE() << "no " << name << " #" << n << " reached the exchange; it got: " << got
                          << "\nserver output:\n" << server_->Stderr();
        }
        return found;
    }

    static void Click(Page& page, const std::string& selector) {
        std::string error;
        page.Eval("document.querySelector(" + Quote(selector) + ").click()", &error);
        EXPECT_EQ(error, "") << selector;
    }

    static std::string CspErrors(const Page& page) {
        std::string out;
        for (const auto& e : page.Errors())
            if (e.find("Content Security Policy") != std::string::npos) out += e + "\n";
        return out;
    }

    static void SaveScreenshot(Page& page, const std::string& name) {
        // scripts/screenshots sets the folder to the repository's docs/; otherwise the build keeps them.
        const char* folder = std::getenv("QUODEX_SCREENSHOT_DIR");
        std::filesystem::path dir = folder != nullptr && *folder != '\0' ? folder : std::filesystem::current_path();
        EXPECT_TRUE(page.Screenshot((dir / name).string()));
    }

    static inline Chromium* browser_ = nullptr;
    static inline std::string why_;
    static inline amisim::Simulator* sim_ = nullptr;
    static inline ChildProcess* server_ = nullptr;
    static inline TempDir* dir_ = nullptr;
    static inline std::string config_;
    static inline uint16_t port_ = 0;
};

TEST_F(Board, WrongPasswordIsToldInsideTheFormAndTheUserTriesAgain) {
    Page page(*browser_, kDesktopWidth, kDesktopHeight);
    ASSERT_TRUE(page.Open(Url("/kivo/login")));
    page.Eval("document.querySelector('input[name=username]').focus()");
    page.Type("201");
    page.Press("Tab");
    page.Type("wrong");
    page.Press("Enter");
    ASSERT_TRUE(page.WaitFor("!document.getElementById('login-error').hidden"));
    EXPECT_EQ(page.Text("document.getElementById('login-error').textContent"), "Bad Username / Password");
    EXPECT_EQ(page.Text("location.pathname"), "/kivo/login");
    // The password is selected for typing again, the extension is kept.
    EXPECT_EQ(page.Text("document.activeElement.name"), "password");
    EXPECT_EQ(page.Text("document.querySelector('input[name=username]').value"), "201");
    page.Type("pw201");
    page.Press("Enter");
    EXPECT_TRUE(page.WaitFor("document.getElementById('link') && "
                             "document.getElementById('link').dataset.state === 'connected'"))
        << page.Text("document.body.innerText");
    EXPECT_EQ(CspErrors(page), "");
}

TEST_F(Board, CallFromTheExchangeShowsItsPartiesAndStatesThenHangsUpFromThePage) {
    auto page = LoggedIn("201");
    std::string caller = sim_->Call("SIP/202", "201");
    ASSERT_TRUE(page->WaitFor(RowsScript("own-calls") + " === 'ringing: Bob desk phone > Me desk phone'"))
        << page->Text(RowsScript("own-calls"));
    // A call ringing for the user is said by screen readers and counted in the tab's title.
    EXPECT_EQ(page->Text("document.getElementById('announce').textContent"), "Incoming call from Bob");
    EXPECT_EQ(page->Text("document.title"), "(1) OSTREL Kivo - 201");
    std::string rung = Ringing("SIP/201");
    ASSERT_TRUE(sim_->AnswerChannel(rung));
    ASSERT_TRUE(page->WaitFor(RowsScript("own-calls") + " === 'up: Bob desk phone > Me desk phone'"))
        << page->Text(RowsScript("own-calls"));
    EXPECT_EQ(page->Text("document.title"), "OSTREL Kivo - 201");
    // The talk time runs from the answer.
    EXPECT_TRUE(page->WaitFor("/^0:0[1-9]$/.test(document.querySelector('#own-calls .duration').textContent)", 4s));

    Click(*page, "#own-calls li [data-action=Drop]");
    auto hangup = Action("Hangup");
    ASSERT_TRUE(hangup);
    EXPECT_TRUE(hangup->Get("Channel") == caller || hangup->Get("Channel") == rung) << hangup->raw;
    EXPECT_TRUE(page->WaitFor("document.querySelectorAll('#own-calls li').length === 0"));
    EXPECT_EQ(page->Text("document.getElementById('calls-note').textContent"), "No calls right now.");
    EXPECT_EQ(CspErrors(*page), "");
}

TEST_F(Board, OwnCallsComeFirstAndOthersCallsHaveNoActions) {
    Answered("SIP/202", "203", "SIP/203");
    auto page = LoggedIn("201");
    sim_->Call("SIP/202", "201");
    ASSERT_TRUE(page->WaitFor("document.querySelectorAll('#own-calls li').length === 1"));
    EXPECT_EQ(page->Text(RowsScript("other-calls")), "up: Bob desk phone > Carol desk phone");
    EXPECT_EQ(page->Eval("document.querySelectorAll('#other-calls button').length").to_number<int>(), 0);
    SaveScreenshot(*page, "board.png");
    // Own calls stand above the others.
    EXPECT_TRUE(page->Eval("document.getElementById('own-calls').compareDocumentPosition("
                           "document.getElementById('other-calls')) === Node.DOCUMENT_POSITION_FOLLOWING")
                    .as_bool());
}

TEST_F(Board, DialFromTheDirectoryByKeyboardSendsTheOriginate) {
    auto page = LoggedIn("201");
    page->Eval("document.getElementById('dial-number').focus()");
    page->Type("bo");
    ASSERT_TRUE(page->WaitFor("document.querySelectorAll('#directory button').length === 1"));
    EXPECT_EQ(page->Text("document.querySelector('#directory button').dataset.number"), "202");
    page->Press("ArrowDown");
    page->Press("Enter");
    auto originate = Action("Originate");
    ASSERT_TRUE(originate);
    EXPECT_EQ(originate->Get("Exten"), "202");
    EXPECT_EQ(originate->Get("Channel"), "Local/201@from-internal/n");
    EXPECT_EQ(originate->Get("Callerid").rfind("KivoIPPhone", 0), 0u) << originate->raw;
    EXPECT_TRUE(page->WaitFor(RowsScript("own-calls") + ".startsWith('dialing: ')"))
        << page->Text(RowsScript("own-calls"));
}

TEST_F(Board, DialViaTheMobileNamesTheMobileNumber) {
    auto page = LoggedIn("201");
    page->Eval("document.getElementById('dial-via').value = 'Mobile'");
    page->Eval("document.getElementById('dial-number').focus()");
    page->Type("0301234567");
    page->Press("Enter");
    auto originate = Action("Originate");
    ASSERT_TRUE(originate);
    EXPECT_EQ(originate->Get("Exten"), "0301234567");
    EXPECT_EQ(originate->Get("Channel"), "Local/0170000201@from-internal/n");
}

TEST_F(Board, AFailedQuickDialIsToldInWords) {
    auto page = LoggedIn("203");  // 203's desk phone is busy
    page->Eval("document.getElementById('dial-number').focus()");
    page->Type("202");
    page->Press("Enter");
    ASSERT_TRUE(Action("Originate"));
    ASSERT_TRUE(page->WaitFor("document.getElementById('feedback').dataset.kind === 'error' && "
                              "!document.getElementById('feedback').hidden", 10s))
        << page->Text("document.getElementById('feedback').textContent");
    std::string words = page->Text("document.getElementById('feedback').textContent");
    EXPECT_NE(words.find("The call to 202"), std::string::npos) << words;
}

TEST_F(Board, ARefusedRequestIsToldInWordsWithTheServersReason) {
    auto page = LoggedIn("201");
    // The debug console this address may open carries the server's refusals to the board.
    page->Eval("document.getElementById('dial-number').focus()");
    page->Type("202");
    page->Press("Enter");
    ASSERT_TRUE(Action("Originate"));
    // The same number again while the first dial still rings the desk phone: the server refuses it.
    page->Press("Enter");
    ASSERT_TRUE(page->WaitFor("document.getElementById('feedback').textContent.startsWith('The call could not be placed.')"))
        << page->Text("document.getElementById('feedback').textContent");
    EXPECT_NE(page->Text("document.getElementById('feedback').textContent").find("(actionDial)"), std::string::npos);
    std::size_t originates = 0;
    for (const auto& a : sim_->Actions()) originates += a.Get("Action") == "Originate";
    EXPECT_EQ(originates, 1u);
}

// The actions on an answered call (202 called 201): what the user clicks, what the exchange gets.
struct CallActionCase {
    const char* name;
    const char* button;
    const char* panel_input;   // typed into the panel's field and submitted; "" for none
    const char* panel_button;  // clicked in the panel; "" for none
    const char* action;        // the AMI action expected
    const char* header;        // one header of it ...
    const char* value;         // ... and its value
    const char* row_state;     // the row's state afterwards; "" when not looked at
};

void PrintTo(const CallActionCase& c, std::ostream* os) { *os << c.name; }

class BoardCallActions : public Board, public ::testing::WithParamInterface<CallActionCase> {};

TEST_P(BoardCallActions, SendTheActionTheExchangeExpects) {
    const auto& c = GetParam();
    auto page = LoggedIn("201");
    auto [caller, callee] = Answered("SIP/202", "201", "SIP/201");
    ASSERT_TRUE(page->WaitFor(RowsScript("own-calls") + " === 'up: Bob desk phone > Me desk phone'"))
        << page->Text(RowsScript("own-calls"));
    Click(*page, std::string("#own-calls li [data-action=") + c.button + "]");
    if (*c.panel_input != '\0') {
        ASSERT_TRUE(page->WaitFor("document.activeElement && document.activeElement.closest('.panel')"));
        page->Type(c.panel_input);
        page->Press("Enter");
    }
    if (*c.panel_button != '\0') {
        std::string find = "[...document.querySelectorAll('#own-calls .panel button')].find(b => b.textContent.startsWith(" +
                           Quote(c.panel_button) + "))";
        ASSERT_TRUE(page->WaitFor(find));
        page->Eval(find + ".click()");
    }
    auto action = Action(c.action);
    ASSERT_TRUE(action) << c.action;
    EXPECT_EQ(action->Get(c.header), c.value) << action->raw;
    if (*c.row_state != '\0') {
        EXPECT_TRUE(page->WaitFor("document.querySelector('#own-calls li') && "
                                  "document.querySelector('#own-calls li').dataset.state === " +
                                  Quote(c.row_state)))
            << page->Text(RowsScript("own-calls"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Actions, BoardCallActions,
    ::testing::Values(CallActionCase{"Hold", "Hold", "", "", "Redirect", "Context", "OnHold", "hold"},
                      CallActionCase{"Transfer", "BlindTransfer", "203", "", "Redirect", "Exten", "203", ""},
                      CallActionCase{"Keypad", "DTMF", "", "5", "PlayDTMF", "Digit", "5", ""},
                      CallActionCase{"SwitchToMobile", "CallSwitch", "", "My mobile", "Originate", "Channel",
                                     "Local/0170000201@from-internal/n", "switching"},
                      CallActionCase{"Conference", "Conference", "", "", "Setvar", "Value", "201", "conference"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Board, APendingMoveCanBeCancelled) {
    auto page = LoggedIn("201");
    Answered("SIP/202", "201", "SIP/201");
    ASSERT_TRUE(page->WaitFor("document.querySelector('#own-calls [data-action=CallSwitch]')"));
    Click(*page, "#own-calls [data-action=CallSwitch]");
    page->Eval("[...document.querySelectorAll('#own-calls .panel button')].find(b => "
               "b.textContent.startsWith('My mobile')).click()");
    ASSERT_TRUE(page->WaitFor("document.querySelector('#own-calls [data-action=CancelCallSwitch]')"))
        << page->Text(RowsScript("own-calls"));
    EXPECT_NE(page->Text(RowsScript("own-calls")).find("desk phone → mobile"), std::string::npos);
    Click(*page, "#own-calls [data-action=CancelCallSwitch]");
    auto hangup = Action("Hangup");
    ASSERT_TRUE(hangup);
    EXPECT_EQ(hangup->Get("ActionID"), "Client-Request-Hangup-CancelCallSwitch");
}

TEST_F(Board, AttendedTransferJoinsTwoOwnCalls) {
    auto page = LoggedIn("201");
    Answered("SIP/202", "201", "SIP/201");
    Answered("SIP/203", "201", "SIP/201");
    ASSERT_TRUE(page->WaitFor("document.querySelectorAll('#own-calls li[data-state=up]').length === 2"))
        << page->Text(RowsScript("own-calls"));
    // The call whose Transfer is used comes first in the Bridge, the one picked second.
    const bool bob_first =
        page->Text("document.querySelector('#own-calls li').textContent").find("Bob") != std::string::npos;
    Click(*page, "#own-calls li [data-action=Transfer]");
    ASSERT_TRUE(page->WaitFor("document.querySelector('#own-calls .panel button')"));
    EXPECT_EQ(page->Text("document.querySelector('#own-calls .panel button').textContent"),
              bob_first ? "Carol" : "Bob");
    Click(*page, "#own-calls .panel button");
    auto bridge = Action("Bridge");
    ASSERT_TRUE(bridge);
    EXPECT_NE(bridge->Get("Channel1").find(bob_first ? "SIP/202-" : "SIP/203-"), std::string::npos) << bridge->raw;
    EXPECT_NE(bridge->Get("Channel2").find(bob_first ? "SIP/203-" : "SIP/202-"), std::string::npos) << bridge->raw;
}

TEST_F(Board, ExchangeRestartAndServerRestartAreShownAndRecoveredFrom) {
    auto page = LoggedIn("201");
    // The exchange goes away and comes back: the server logs in again and calls show as before.
    uint16_t ami_port = sim_->Port();
    std::size_t logins = sim_->LoginCount();
    sim_->Stop();
    ASSERT_EQ(sim_->Start(ami_port), ami_port);
    ASSERT_TRUE(sim_->WaitForLogins(logins + 1, 15s)) << server_->Stderr();
    sim_->Call("SIP/202", "201");
    EXPECT_TRUE(page->WaitFor(RowsScript("own-calls") + " === 'ringing: Bob desk phone > Me desk phone'", 10s))
        << page->Text(RowsScript("own-calls"));
    EXPECT_EQ(page->Text("document.getElementById('link').dataset.state"), "connected");

    // The server goes away: the board says so, and the old rows are marked as possibly stale.
    server_->Kill();
    ASSERT_TRUE(page->WaitFor("['reconnecting', 'unreachable'].includes(document.getElementById('link').dataset.state)"));
    EXPECT_NE(page->Text("document.getElementById('link-text').textContent").find("retrying"), std::string::npos);
    EXPECT_EQ(page->Text("document.getElementById('calls-note').textContent"),
              "No connection: the calls below may be out of date.");
    // It comes back with new session keys: the board reconnects, finds its login gone, and sends
    // the user to the login page.
    StartServer();
    EXPECT_TRUE(page->WaitFor("location.pathname === '/kivo/login'", 20s))
        << page->Text("document.getElementById('link-text').textContent");
}

// Keeps every message of the first call-list connection of each document from the page's
// listeners, as if the server had taken the connection and then said nothing; the connections
// the page makes are kept in window.madeSockets.
constexpr const char* kFirstConnectionSilent = R"js(
(() => {
  const Real = window.WebSocket;
  const made = (window.madeSockets = []);
  let silenced = false;
  window.WebSocket = class extends Real {
    constructor(...args) {
      super(...args);
      made.push(this);
      this.silent = !silenced && new URL(this.url).pathname === '/socket';
      silenced ||= this.silent;
    }
    addEventListener(type, listener, options) {
      const kept = type === 'message' ? (ev) => { if (!this.silent) listener.call(this, ev); } : listener;
      super.addEventListener(type, kept, options);
    }
  };
})();
)js";

// A connection that opens but brings no call list is given up and made again: the board recovers
// instead of staying "Connecting…" for good.
TEST_F(Board, AConnectionThatBringsNoCallListIsMadeAgain) {
    auto page = LoggedIn("201", kDesktopWidth, kDesktopHeight, kFirstConnectionSilent);
    const std::string lists = "madeSockets.filter((s) => new URL(s.url).pathname === '/socket')";
    EXPECT_EQ(page->Text("String(" + lists + ".length)"), "2");
    EXPECT_EQ(page->Text("String(" + lists + "[0].silent)"), "true");
    // The silent one was closed, not left open beside its successor.
    EXPECT_TRUE(page->WaitFor(lists + "[0].readyState === WebSocket.CLOSED"))
        << page->Text("String(" + lists + "[0].readyState)");
}

TEST_F(Board, PhoneSizedScreenKeepsEverythingInsideTheWidth) {
    Answered("SIP/202", "203", "SIP/203");
    auto page = LoggedIn("201", kPhoneWidth, kPhoneHeight);
    Answered("SIP/202", "201", "SIP/201");
    ASSERT_TRUE(page->WaitFor("document.querySelectorAll('#own-calls li[data-state=up]').length === 1"));
    EXPECT_LE(page->Eval("document.documentElement.scrollWidth").to_number<int>(), kPhoneWidth);
    // Every control is inside the screen's width and big enough to tap.
    EXPECT_EQ(page->Text("[...document.querySelectorAll('button, input, select')].filter(e => e.offsetParent)"
                         ".filter(e => { const r = e.getBoundingClientRect(); return r.left < 0 || r.right > " +
                         std::to_string(kPhoneWidth) + " || r.height < 32; }).map(e => e.outerHTML).join('\\n')"),
              "");
    // The dial form comes before the calls, the calls before the profile.
    EXPECT_LT(page->Eval("document.querySelector('.dial').getBoundingClientRect().top").to_number<double>(),
              page->Eval("document.querySelector('.calls').getBoundingClientRect().top").to_number<double>());
    EXPECT_LT(page->Eval("document.querySelector('.calls').getBoundingClientRect().top").to_number<double>(),
              page->Eval("document.querySelector('.profile').getBoundingClientRect().top").to_number<double>());
    SaveScreenshot(*page, "board-phone.png");
}

TEST_F(Board, ControlsHaveNamesAndTextHasContrast) {
    auto page = LoggedIn("201");
    Answered("SIP/202", "201", "SIP/201");
    ASSERT_TRUE(page->WaitFor("document.querySelectorAll('#own-calls li[data-state=up]').length === 1"));
    Click(*page, "#own-calls [data-action=BlindTransfer]");
    ASSERT_TRUE(page->WaitFor("document.querySelector('#own-calls .panel input')"));
    // Every visible control has a name a screen reader can say.
    EXPECT_EQ(page->Text("[...document.querySelectorAll('button, input, select')].filter(e => e.offsetParent)"
                         ".filter(e => !(e.labels && e.labels.length) && !e.getAttribute('aria-label') && "
                         "!e.textContent.trim()).map(e => e.outerHTML).join('\\n')"),
              "");
    // Text against its own background (or the first painted one behind it) keeps 4.5:1.
    const char* contrast = R"JS((() => {
      const rgb = (s) => (s.match(/[\d.]+/g) || []).map(Number);
      const lum = ([r, g, b]) => [r, g, b].map(v => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; })
        .reduce((a, v, i) => a + v * [0.2126, 0.7152, 0.0722][i], 0);
      const bg = (e) => { for (; e; e = e.parentElement) { const c = rgb(getComputedStyle(e).backgroundColor);
        if (c.length === 3 || c[3] > 0) return c.slice(0, 3); } return [255, 255, 255]; };
      const bad = [];
      for (const e of document.querySelectorAll('.who, .dev, .num, .badge, .note, .duration, button, label, h2, h3, .link, small')) {
        if (!e.offsetParent || !e.textContent.trim()) continue;
        const a = lum(rgb(getComputedStyle(e).color)), b = lum(bg(e));
        const ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
        if (ratio < 4.5) bad.push(e.className + ' "' + e.textContent.trim() + '" ' + ratio.toFixed(2));
      }
      return bad.join('\n');
    })())JS";
    EXPECT_EQ(page->Text(contrast), "");
    // Escape closes the panel again.
    page->Press("Escape");
    EXPECT_TRUE(page->WaitFor("!document.querySelector('#own-calls .panel')"));
}

TEST_F(Board, WholePageStaysUnderOneHundredKilobytes) {
    auto page = LoggedIn("201");
    double bytes = page->Eval("performance.getEntriesByType('navigation').concat(performance.getEntriesByType('resource'))"
                              ".reduce((n, e) => n + e.decodedBodySize, 0)")
                       .to_number<double>();
    EXPECT_GT(bytes, 10000.0);  // the board's scripts and styles were counted
    EXPECT_LT(bytes, 100 * 1024.0);
    // Nothing comes from anywhere but the server itself.
    EXPECT_EQ(page->Text("performance.getEntriesByType('resource').map(e => e.name)"
                         ".filter(n => !n.startsWith(location.origin)).join(' ')"),
              "");
}

TEST_F(Board, AdministratorLogsInReloadsAndSeesTheServerWithoutLosingTheSession) {
    Page page(*browser_, kDesktopWidth, kDesktopHeight);
    ASSERT_TRUE(page.Open(Url("/kivo/adminlogin")));
    page.Eval("document.querySelector('input[name=password]').focus()");
    page.Type("nope");
    page.Press("Enter");
    ASSERT_TRUE(page.WaitFor("!document.getElementById('login-error').hidden"));
    EXPECT_EQ(page.Text("document.getElementById('login-error').textContent"), "Bad Username / Password");
    page.Type("adminpw");
    page.Press("Enter");
    ASSERT_TRUE(page.WaitFor("document.getElementById('reload')", 10s)) << page.Text("document.body.innerText");
    EXPECT_TRUE(page.WaitFor("document.getElementById('state-link').textContent.startsWith('Running')"))
        << page.Text("document.getElementById('state-link').textContent");
    // A call on the exchange shows in the live calls and in the exchange's traffic.
    sim_->Call("SIP/202", "203");
    EXPECT_TRUE(page.WaitFor("document.getElementById('state-calls').textContent === '1: 202 → 203'"))
        << page.Text("document.querySelector('.admin-state').innerText");
    EXPECT_TRUE(page.WaitFor("document.getElementById('state-ami').textContent.includes('the last')"))
        << page.Text("document.querySelector('.admin-state').innerText");
    // A re-read that fails is told as such; once the file is back it works again.
    std::filesystem::path users = dir_->path() / "users.cfg";
    std::filesystem::rename(users, dir_->path() / "users.away");
    Click(page, "#reload");
    EXPECT_TRUE(page.WaitFor("document.getElementById('reload-result').textContent.startsWith('The re-read failed (500)')"))
        << page.Text("document.getElementById('reload-result').textContent");
    std::filesystem::rename(dir_->path() / "users.away", users);
    Click(page, "#reload");
    EXPECT_TRUE(page.WaitFor("document.getElementById('reload-result').textContent.startsWith('Configuration re-read')"))
        << page.Text("document.getElementById('reload-result').textContent");
    // Whatever the page loaded on its way (icon, styles, scripts) left the session alone.
    ASSERT_TRUE(page.Open(Url("/kivo/admin/")));
    EXPECT_TRUE(page.WaitFor("document.getElementById('reload')")) << page.Text("location.href");
    EXPECT_EQ(CspErrors(page), "");
}

}  // namespace
}  // namespace quodex::testing
