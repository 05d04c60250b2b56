/*
 * Drives a headless Chromium for tests over a pair of pipes, using DevTools protocol messages:
 * JSON texts that each end in a NUL byte. Launch spawns the browser and starts a thread in
 * ReadLoop, which sorts what arrives into answers by id and a list of events, both guarded by mu_.
 * Call writes a command and blocks until that thread stores the answer with the same id. Page
 * sends its commands through Call under the session of its own tab, so it must be destroyed before
 * the Chromium it refers to. Call reports failure as an object with an "error" key.
 */
#include "chromium.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/beast/core/detail/base64.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstdlib>
#include <fstream>

#include "support/child_process.hpp"

extern char** environ;

namespace quodex::testing {
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// A non-empty QUODEX_CHROMIUM wins and is returned unchecked, so a bad path shows up only when
// Launch tries to start it. An empty result means nothing was found.
std::string FindBrowser() {
    if (const char* env = std::getenv("QUODEX_CHROMIUM"); env != nullptr && *env != '\0') return env;
    for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/bin/google-chrome"})
        if (::access(p, X_OK) == 0) return p;
    return "";
}

std::string Str(const json::value& v) {
    return v.is_string() ? std::string(v.as_string()) : std::string();
}

// Walks nested objects key by key and gives null at the first missing key or non-object. The
// result points into v, so v must outlive it.
const json::value* At(const json::value& v, std::initializer_list<const char*> path) {
    const json::value* cur = &v;
    for (const char* key : path) {
        if (!cur->is_object()) return nullptr;
        cur = cur->as_object().if_contains(key);
        if (cur == nullptr) return nullptr;
    }
    return cur;
}

}  // namespace

std::unique_ptr<Chromium> Chromium::Launch(std::string* why) {
    std::string program = FindBrowser();
    if (program.empty()) {
        *why = "no chromium program (install the Debian package chromium)";
        return nullptr;
    }
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        *why = "pipe failed";
        return nullptr;
    }
    // Created before the arguments because the profile directory and the log path come from it.
    std::unique_ptr<Chromium> c(new Chromium());
    std::vector<std::string> args = {program,
                                     "--headless=new",
                                     "--no-sandbox",  // tests run as root in CI
                                     "--disable-gpu",
                                     "--disable-dev-shm-usage",
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-extensions",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--hide-scrollbars",
                                     "--mute-audio",
                                     "--force-color-profile=srgb",
                                     "--remote-debugging-pipe",
                                     "--user-data-dir=" + c->profile_.path().string(),
                                     "about:blank"};
    std::vector<char*> argv;
    // argv borrows the buffers of args, so args must stay unchanged until posix_spawn returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string log = (c->profile_.path() / "browser.log").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Runs after descriptor 1 has been opened on the log, so stderr lands in the same file, which
    // Launch quotes if the browser stays silent.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // With --remote-debugging-pipe, Chromium reads commands from descriptor 3 and writes answers
    // and events to descriptor 4.
    posix_spawn_file_actions_adddup2(&fa, in[0], 3);
    posix_spawn_file_actions_adddup2(&fa, out[1], 4);
    int rc = posix_spawn(&c->pid_, program.c_str(), &fa, nullptr, argv.data(), environ);
    // The child's pipe ends are closed here whether or not the spawn worked. If this process kept
    // out[1] open, ReadLoop would never see end of file after the browser exits.
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    c->to_browser_ = in[1];
    c->from_browser_ = out[0];
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        // Resetting the descriptors and the pid makes the destructor skip its shutdown steps and
        // not close the pipes twice.
        c->to_browser_ = c->from_browser_ = -1;
        c->pid_ = -1;
        *why = "cannot start " + program;
        return nullptr;
    }
    ::signal(SIGPIPE, SIG_IGN);
    // Must run before the first Call, which can only be answered through this thread. The raw
    // pointer stays valid because the object does not move when the unique_ptr does, and the
    // destructor joins the thread.
    c->reader_ = std::thread([raw = c.get()] { raw->ReadLoop(); });
    json::value version = c->Call("Browser.getVersion", {}, "", 30s);
    // Returning null from here on destroys c, whose destructor shuts down the process that was
    // started.
    if (At(version, {"error"}) != nullptr) {
        *why = "chromium did not answer: " + Str(version.at("error")) + "\n" + ReadFile(log);
        return nullptr;
    }
    return c;
}

// Asks the browser to close, polls for its exit for about two seconds (100 times 20 ms), then
// kills it. waitpid reaps it either way, leaving no zombie.
Chromium::~Chromium() {
    if (pid_ > 0) {
        Call("Browser.close", {}, "", 3s);
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    if (to_browser_ >= 0) ::close(to_browser_);
    // The thread ends when read reports end of file, so the join comes after the browser is gone.
    // from_browser_ is closed only afterwards, since ReadLoop still uses it until then.
    if (reader_.joinable()) reader_.join();
    if (from_browser_ >= 0) ::close(from_browser_);
}

void Chromium::ReadLoop() {
    std::string buffer;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(from_browser_, chunk, sizeof chunk);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t end;
        // One read may hold several messages or part of one. After {"id":1}, a NUL and {"me, the
        // first message is handled and {"me waits in buffer for the next chunk.
        while ((end = buffer.find('\0')) != std::string::npos) {
            boost::system::error_code ec;
            json::value v = json::parse(std::string_view(buffer.data(), end), ec);
            buffer.erase(0, end + 1);
            if (ec || !v.is_object()) continue;
            json::object& o = v.as_object();
            // Answers carry the id of their command; messages without one are events and need a
            // method name.
            if (auto* id = o.if_contains("id"); id != nullptr && id->is_int64()) {
                long key = id->as_int64();
                std::lock_guard lock(mu_);
                answers_[key] = std::move(o);
                answered_.notify_all();
                continue;
            }
            const json::value* method = o.if_contains("method");
            if (method == nullptr || !method->is_string()) continue;
            const json::value* params = o.if_contains("params");
            const json::value* session = o.if_contains("sessionId");
            // Params are kept as text, which Errors parses again. An event without a session gets
            // an empty one and so belongs to no attached page.
            Event event{Str(*method), session != nullptr ? Str(*session) : std::string(),
                        params != nullptr ? json::serialize(*params) : std::string("{}")};
            std::lock_guard lock(mu_);
            events_.push_back(std::move(event));
        }
    }
    std::lock_guard lock(mu_);
    // Releases the Calls still waiting and makes later ones fail at once instead of running into
    // their timeout.
    closed_ = true;
    answered_.notify_all();
}

json::value Chromium::Call(const std::string& method, json::object params, const std::string& session,
                           std::chrono::milliseconds timeout) {
    long id;
    {
        std::lock_guard lock(mu_);
        if (closed_) return json::object{{"error", "the browser has gone"}};
        id = next_id_++;
    }
    json::object msg{{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) msg["sessionId"] = session;
    std::string text = json::serialize(msg);
    text.push_back('\0');
    std::size_t done = 0;
    // A write may take only part of the text, so the loop goes on from where it stopped. mu_ is
    // not held here, so ReadLoop can keep draining the browser's output meanwhile.
    while (done < text.size()) {
        ssize_t n = ::write(to_browser_, text.data() + done, text.size() - done);
        if (n <= 0) return json::object{{"error", "cannot write to the browser"}};
        done += static_cast<std::size_t>(n);
    }
    std::unique_lock lock(mu_);
    // Each answer wakes all waiters, hence the check for this id. An answer stored just before the
    // browser closed is still returned; closure without one counts as no answer.
    if (!answered_.wait_for(lock, timeout, [&] { return closed_ || answers_.count(id) != 0; }) ||
        answers_.count(id) == 0) {
        return json::object{{"error", method + ": no answer"}};
    }
    json::object answer = std::move(answers_[id]);
    answers_.erase(id);
    // Protocol errors are flattened to the same string form as local failures, so callers test a
    // single key.
    if (auto* err = answer.if_contains("error")) {
        return json::object{{"error", method + ": " + json::serialize(*err)}};
    }
    // Only the inner result is handed back, which is why callers look up "targetId" directly.
    return answer.contains("result") ? answer["result"] : json::object{};
}

// Returns copies made under the lock, so callers can iterate while ReadLoop appends.
std::vector<Chromium::Event> Chromium::Events(const std::string& method) const {
    std::lock_guard lock(mu_);
    std::vector<Event> out;
    for (const auto& e : events_)
        if (e.method == method) out.push_back(e);
    return out;
}

// Drops the events of all sessions, so Errors forgets earlier entries for every page of this
// browser.
void Chromium::ClearEvents() {
    std::lock_guard lock(mu_);
    events_.clear();
}

Page::Page(Chromium& browser, int width, int height) : browser_(browser) {
    json::value target = browser_.Call("Target.createTarget", {{"url", "about:blank"}});
    if (const auto* id = At(target, {"targetId"})) target_ = Str(*id);
    // With flatten, the tab's traffic shares the one pipe and is told apart by a top-level
    // sessionId, which Call adds and ReadLoop reads.
    json::value attached =
        browser_.Call("Target.attachToTarget", {{"targetId", target_}, {"flatten", true}});
    if (const auto* s = At(attached, {"sessionId"})) session_ = Str(*s);
    // Errors depends on Runtime and Log being enabled; without them the browser would not send the
    // events it collects.
    for (const char* domain : {"Page.enable", "Runtime.enable", "Log.enable"}) browser_.Call(domain, {}, session_);
    Resize(width, height);
}

Page::~Page() {
    if (!target_.empty()) browser_.Call("Target.closeTarget", {{"targetId", target_}});
}

// Widths below 600 are emulated as mobile: 599 is, 600 is not.
void Page::Resize(int width, int height) {
    browser_.Call("Emulation.setDeviceMetricsOverride",
                  {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", width < 600}},
                  session_);
}

// Affects only documents created later, so call it before Open.
void Page::RunBeforeEachDocument(const std::string& source) {
    browser_.Call("Page.addScriptToEvaluateOnNewDocument", {{"source", source}}, session_);
}

bool Page::Open(const std::string& url) {
    json::value r = browser_.Call("Page.navigate", {{"url", url}}, session_);
    if (At(r, {"error"}) != nullptr || At(r, {"errorText"}) != nullptr) return false;
    // Module scripts run after parsing, before "complete".
    return WaitFor("document.readyState === 'complete' && location.href !== 'about:blank'");
}

// Waits for a promise to settle and returns its value. Null can mean a failure as well as a
// JavaScript null or undefined; only error tells them apart, and it is left untouched on success.
json::value Page::Eval(const std::string& expression, std::string* error) {
    json::value r = browser_.Call("Runtime.evaluate",
                                  {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}},
                                  session_);
    if (const auto* e = At(r, {"error"})) {
        if (error != nullptr) *error = Str(*e);
        return nullptr;
    }
    if (const auto* ex = At(r, {"exceptionDetails"})) {
        if (error != nullptr) *error = json::serialize(*ex);
        return nullptr;
    }
    const auto* v = At(r, {"result", "value"});
    return v == nullptr ? json::value(nullptr) : *v;
}

// Evaluates at least once, even with a zero timeout. An expression that throws yields null and
// counts as not yet true, so it may refer to elements that do not exist so far.
bool Page::WaitFor(const std::string& expression, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        json::value v = Eval("Boolean(" + expression + ")");
        if (v.is_bool() && v.as_bool()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(50ms);
    }
}

// Strings come back bare and other values as JSON, so the number 3 gives "3" and a failed
// evaluation gives "null".
std::string Page::Text(const std::string& expression) {
    json::value v = Eval(expression);
    return v.is_string() ? std::string(v.as_string()) : json::serialize(v);
}

// Inserts the text at the focus in one step without key events; use Press where a handler listens
// for keys.
void Page::Type(const std::string& text) { browser_.Call("Input.insertText", {{"text", text}}, session_); }

void Page::Press(const std::string& key) {
    static const std::map<std::string, int> kCodes = {
        {"Tab", 9}, {"Enter", 13}, {"Escape", 27}, {"ArrowDown", 40}, {"ArrowUp", 38}, {" ", 32}};
    int code = kCodes.count(key) ? kCodes.at(key) : 0;
    json::object down{{"type", "keyDown"}, {"key", key}, {"code", key == " " ? "Space" : key},
                      {"windowsVirtualKeyCode", code}};
    // The text makes the key act as typed input, so that Enter can submit a form. Keys such as Tab
    // work from their code alone.
    if (key == "Enter") down["text"] = "\r";
    if (key == " ") down["text"] = " ";
    browser_.Call("Input.dispatchKeyEvent", down, session_);
    json::object up{{"type", "keyUp"}, {"key", key}, {"code", key == " " ? "Space" : key},
                    {"windowsVirtualKeyCode", code}};
    browser_.Call("Input.dispatchKeyEvent", up, session_);
}

bool Page::Screenshot(const std::string& path) {
    json::value r = browser_.Call("Page.captureScreenshot", {{"format", "png"}}, session_);
    const auto* data = At(r, {"data"});
    if (data == nullptr || !data->is_string()) return false;
    std::string_view b64 = data->as_string();
    std::string png(boost::beast::detail::base64::decoded_size(b64.size()), '\0');
    auto [written, read] = boost::beast::detail::base64::decode(png.data(), b64.data(), b64.size());
    // decoded_size is an upper bound that ignores padding: "TWE=" reserves 3 bytes but decodes to
    // 2, so the spare byte is cut off.
    png.resize(written);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << png;
    return static_cast<bool>(f);
}

// Lists uncaught exceptions first, as raw JSON, then the text of log entries at level "error", so
// the order is not chronological. Events of other sessions are left out.
std::vector<std::string> Page::Errors() const {
    std::vector<std::string> out;
    for (const auto& e : browser_.Events("Runtime.exceptionThrown"))
        if (e.session == session_) out.push_back(e.params);
    for (const auto& e : browser_.Events("Log.entryAdded")) {
        if (e.session != session_) continue;
        boost::system::error_code ec;
        json::value v = json::parse(e.params, ec);
        if (ec) continue;
        const auto* level = At(v, {"entry", "level"});
        const auto* text = At(v, {"entry", "text"});
        if (level != nullptr && Str(*level) == "error" && text != nullptr) out.push_back(Str(*text));
    }
    return out;
}

}  // namespace quodex::testing
