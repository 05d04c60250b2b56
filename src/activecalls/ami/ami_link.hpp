#pragma once
// The one connection to the exchange's manager interface: a watchdog that (re)connects and
// probes it, the login, and per connection a reader (framing + dispatch) and a writer (the
// command queue). Both are plain threads: the reader runs the dispatcher, which waits for the
// model lock and may wait for room in the command queue, so it must never sit on an I/O thread.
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

    // Starts the watchdog; the first attempt comes one interval later.
    void Start();
    // Ends the watchdog and the current connection and waits for their threads.
    void Stop();

    // One connection attempt (the watchdog's step while down).
    Error RunAmi();

    bool connected() const { return connected_.load(); }

private:
    struct Connection;

    void watchDog();
    void readAmiMessages(std::shared_ptr<Connection> conn);
    void writeCommands(std::shared_ptr<Connection> conn);
    Error connectFailed(int fd);
    void joinConnection();
    bool sleepUntil(std::chrono::steady_clock::time_point t);

    AmiCommandQueue& queue_;
    MessageHandler on_message_;
    SettingsSource settings_;
    AmiLinkTiming timing_;

    std::atomic<bool> connected_{false};
    std::atomic<bool> stopping_{false};
    std::mutex mu_;  // guards conn_ and the wake-up of the watchdog
    std::condition_variable wake_;
    std::shared_ptr<Connection> conn_;
    std::thread watchdog_;
};

}  // namespace quodex::ami
