#pragma once
// The one connection to the exchange's manager interface: a watchdog that (re)connects and
// probes it, the login, and per connection a reader (framing + dispatch) and a writer (the
// command queue). Both are plain threads: the reader runs the dispatcher, which waits for the
// model lock, so it must never sit on an I/O thread.
//
// A link is dead when its socket closes, when a text cannot be written within the send limit, or
// when the exchange leaves several CoreStatus probes in a row unanswered (it stopped reading or
// hangs). A dead link's queued actions are discarded; the next connection starts clean.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "util/error.hpp"

namespace quodex::ami {

class AmiCommandQueue;

struct AmiLinkSettings {
    std::string host = "localhost";
    std::string port = "5038";
    std::string username;
    std::string password;
    long long debug_level = 0;
};

struct AmiLinkTiming {
    std::chrono::milliseconds watchdog_interval{5000};
    // Pause between starting the reader/writer and queueing the peer-file resets.
    std::chrono::milliseconds after_login{1000};
    // Limits of a connection attempt: the TCP connect, then the greeting line.
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds greeting_timeout{5000};
    // One action text must be taken by the exchange within this time.
    std::chrono::milliseconds send_timeout{10000};
    // Probes without an answer after which the link counts as dead.
    int unanswered_probes = 3;
};

class AmiLink {
public:
    using SettingsSource = std::function<AmiLinkSettings()>;
    using MessageHandler = std::function<void(std::string_view message)>;

    AmiLink(AmiCommandQueue& queue, MessageHandler on_message, SettingsSource settings,
            AmiLinkTiming timing = {});
    ~AmiLink();
    AmiLink(const AmiLink&) = delete;
    AmiLink& operator=(const AmiLink&) = delete;

    // Replaces the timing; only before Start.
    void SetTiming(AmiLinkTiming timing) { timing_ = timing; }
    // Starts the watchdog; the first attempt comes one interval later.
    void Start();
    // Ends the watchdog and the current connection and waits for their threads.
    void Stop();

    // One connection attempt (the watchdog's step while down).
    Error RunAmi();

    bool connected() const { return connected_.load(); }
    // Connections that went up since the start (each successful greeting and login write).
    int connections() const { return connections_.load(); }

private:
    struct Connection;

    void watchDog();
    void readAmiMessages(std::shared_ptr<Connection> conn);
    void probe();
    void writeCommands(std::shared_ptr<Connection> conn);
    Error connectFailed(int fd, const AmiLinkSettings& s, std::string_view reason);
    void joinConnection();
    bool sleepUntil(std::chrono::steady_clock::time_point t);

    AmiCommandQueue& queue_;
    MessageHandler on_message_;
    SettingsSource settings_;
    AmiLinkTiming timing_;

    std::atomic<bool> connected_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<int> unanswered_{0};  // CoreStatus probes sent on this connection and not answered
    std::atomic<int> connections_{0};
    std::mutex mu_;  // guards conn_ and the wake-up of the watchdog
    std::condition_variable wake_;
    std::shared_ptr<Connection> conn_;
    std::thread watchdog_;
};

}  // namespace quodex::ami
