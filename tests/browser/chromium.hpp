#pragma once
// Headless Chromium driven over its DevTools pipe (--remote-debugging-pipe: commands go in on the
// child's descriptor 3, answers and events come out on descriptor 4, each a JSON text ended by a
// NUL byte). No WebSocket, no driver package: only the browser and Boost.JSON.
#include <sys/types.h>

#include <boost/json/value.hpp>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace quodex::testing {

class Chromium {
  public:
    // The installed browser, started headless; null (with the reason in `why`) when none starts.
    static std::unique_ptr<Chromium> Launch(std::string* why);
    ~Chromium();
    Chromium(const Chromium&) = delete;
    Chromium& operator=(const Chromium&) = delete;

    // One DevTools command; the "result" object of its answer. A command the browser refuses, or
    // one not answered within `timeout`, gives {"error": text}.
    boost::json::value Call(const std::string& method, boost::json::object params = {},
                            const std::string& session = "",
                            std::chrono::milliseconds timeout = std::chrono::seconds(15));

    struct Event {
        std::string method;
        std::string session;  // the page's DevTools session; empty for the browser's own
        std::string params;   // the event's "params" as JSON text
    };
    // Events seen so far whose method is `method`.
    std::vector<Event> Events(const std::string& method) const;
    void ClearEvents();

  private:
    Chromium() = default;
    void ReadLoop();

    pid_t pid_ = -1;
    int to_browser_ = -1;
    int from_browser_ = -1;
    TempDir profile_;
    std::thread reader_;

    mutable std::mutex mu_;
    std::condition_variable answered_;
    std::map<long, boost::json::object> answers_;
    std::vector<Event> events_;
    bool closed_ = false;
    long next_id_ = 1;
};

// A tab: one page with its own DevTools session.
class Page {
  public:
    Page(Chromium& browser, int width, int height);
    ~Page();

    // Runs `source` in every document this page loads from now on, before the document's own
    // scripts.
    void RunBeforeEachDocument(const std::string& source);
    // Loads `url` and waits until the document and its module scripts have run.
    bool Open(const std::string& url);
    // Evaluates a JavaScript expression (promises awaited); its value, or null after an exception
    // (the exception text goes to `error`).
    boost::json::value Eval(const std::string& expression, std::string* error = nullptr);
    // Until `expression` is truthy; false when time runs out.
    bool WaitFor(const std::string& expression, std::chrono::milliseconds timeout = std::chrono::seconds(8));
    std::string Text(const std::string& expression);
    // Types text into the focused element, as a keyboard would.
    void Type(const std::string& text);
    // A key press ("Tab", "Enter", "ArrowDown", "Escape") on the focused element.
    void Press(const std::string& key);
    void Resize(int width, int height);
    // The page as a PNG file at `path`; false when the browser gave none.
    bool Screenshot(const std::string& path);
    // The messages the browser logged as errors while this page was open (script errors, refused
    // resources such as those the Content-Security-Policy blocked).
    std::vector<std::string> Errors() const;

    const std::string& session() const { return session_; }

  private:
    Chromium& browser_;
    std::string target_;
    std::string session_;
};

}  // namespace quodex::testing
