#pragma once
// An Asterisk manager interface (AMI) on a loopback port, for tests, the demo and benchmarks. It
// greets, checks the login, answers actions the way Asterisk writes its answers, records every action
// it receives, pushes events and replays captured traffic, and can fail the ways a real exchange
// fails (going down, restarting, cutting a message short, sending it in slow pieces).
//
// Every member function may be called from any thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "load.hpp"
#include "pbx.hpp"
#include "scenario.hpp"
#include "util/error.hpp"
#include "wire.hpp"

namespace amisim {

class Connection;

struct Options {
    std::string host = "127.0.0.1";
    std::string username = "admin";
    std::string secret = "secret";
    std::string version = "9.0.0";  // "Asterisk Call Manager/<version>"
    // Sent before the greeting, each followed by "\r\n".
    std::vector<std::string> lines_before_greeting;
    bool send_greeting = true;  // false: a peer that never greets
    std::string reload_date = "2026-12-15";
    std::string reload_time = "02:00:00";
    // Getvar answers: the key "<channel> <variable>" is looked up first, then "<variable>"; an unknown
    // variable is answered with an empty Value, as Asterisk answers an unset one.
    std::map<std::string, std::string> variables;
    // Command answers, by the exact command text; an unknown command has no output.
    std::map<std::string, std::string> command_output;
    // The account's write classes as manager.conf's "write=" lists them, lower case ("call",
    // "originate", "config", ...). Empty, or one of them "all": every class. An action whose classes
    // the account has none of is refused with "Permission denied", as Asterisk refuses it.
    std::vector<std::string> write_classes;
    // Asterisk waits a second before refusing a login; tests rarely want to.
    std::chrono::milliseconds login_failure_delay{0};
    // Replayed to each session, on its own, right after its login; forever with `replay_loop`.
    std::vector<Scenario> replay_after_login;
    std::chrono::milliseconds replay_pace{0};
    bool replay_loop = false;
    // The exchange's users, devices and how they behave when called.
    PbxOptions pbx;
    // Random calls between the users, from construction on; off while max_calls is 0.
    LoadOptions load;
    // Where the simulator tells what it does; silent when empty.
    std::function<void(std::string_view)> log;
};

struct RecordedAction {
    std::size_t connection = 0;   // 1 for the first accepted session, counting across restarts
    std::vector<Header> headers;  // in the order received
    std::string raw;              // the bytes of the block, through its terminating empty line

    // First header of that name in any case; empty when absent.
    std::string Get(std::string_view name) const { return FindHeader(headers, name); }
};

class Simulator {
  public:
    explicit Simulator(Options options = {});
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Listens on options.host; port 0 picks a free one. Returns the bound port, or 0 when it cannot
    // listen (the reason goes to the log). Starting again after Stop is an exchange restart.
    uint16_t Start(uint16_t port = 0);
    // Exchange down: closes the listener and every session. Recorded actions are kept.
    void Stop();
    uint16_t Port() const;  // the port last listened on, kept after Stop for a restart

    std::size_t ConnectionCount() const;  // sessions open now
    std::size_t LoginCount() const;       // successful logins since construction
    std::vector<RecordedAction> Actions() const;
    void ClearActions();

    // Waits until `pred` holds for the recorded actions; false on timeout.
    bool WaitFor(std::function<bool(const std::vector<RecordedAction>&)> pred,
                 std::chrono::milliseconds timeout) const;
    bool WaitForLogins(std::size_t n, std::chrono::milliseconds timeout) const;
    bool WaitForConnections(std::size_t n, std::chrono::milliseconds timeout) const;

    void SetReloadStamp(std::string date, std::string time);
    void SetVariable(std::string key, std::string value);

    // Queue raw bytes, unchanged, to every logged-in session (events only to those that take
    // events); returns how many sessions got them. See ToWire for building wire text.
    std::size_t Send(std::string_view raw);
    // The same bytes in pieces of `chunk` bytes with `gap` between them.
    std::size_t SendSplit(std::string_view raw, std::size_t chunk, std::chrono::milliseconds gap);
    // The first half of the bytes, then the session is closed.
    std::size_t SendHalfAndClose(std::string_view raw);
    // Closes every session; the listener stays.
    void DropConnections();
    // A hung exchange: the sessions open now stop reading what their clients send (until
    // ResumeReading); sessions accepted later read as usual.
    void PauseReading();
    void ResumeReading();

    // Sends the scenario file's messages to every logged-in session, `pace` apart; returns when the
    // last one is queued.
    quodex::Error Replay(const std::string& path, std::chrono::milliseconds pace = {});
    void Replay(const Scenario& scenario, std::chrono::milliseconds pace = {});

    // The exchange behind the interface: place calls, answer and hang up channels, look at live
    // channels, bridges and provisioned peers. Its events go to every logged-in session.
    Pbx& Exchange() { return *pbx_; }
    // Shorthands for the most used parts of Exchange().
    std::string Call(const std::string& device, const std::string& number) {
        return pbx_->Call(device, number);
    }
    bool AnswerChannel(const std::string& channel) { return pbx_->Answer(channel); }
    bool HangupChannel(const std::string& channel, int cause = 16) { return pbx_->Hangup(channel, cause); }
    std::vector<ChannelInfo> LiveChannels() const { return pbx_->Channels(); }
    std::vector<std::pair<std::string, std::string>> LiveBridges() const { return pbx_->Bridges(); }
    // The background load, when Options::load asked for one; null otherwise.
    const LoadGenerator* Load() const { return load_.get(); }

  private:
    bool HandleBlock(Connection& conn, std::string raw);
    bool HandleLogin(Connection& conn, const std::vector<Header>& headers, const std::string& id);
    std::string Answer(std::string_view action, const std::vector<Header>& headers, const std::string& id);
    void Feed(Connection& conn);
    void AcceptLoop(int listen_fd);
    void Reap();
    void Log(std::string_view line) const;
    void Changed();
    // `by_class`: an event goes only to the sessions whose login asked for its classes.
    std::size_t Broadcast(std::string_view raw, std::size_t chunk, std::chrono::milliseconds gap,
                          bool close_after, bool by_class = false);

    Options options_;
    const std::chrono::steady_clock::time_point started_;
    const std::string startup_date_, startup_time_;

    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::vector<RecordedAction> actions_;
    std::size_t next_connection_ = 1;
    std::atomic<std::size_t> logins_{0};
    std::chrono::steady_clock::time_point last_reload_;
    uint16_t port_ = 0;

    std::mutex listener_mu_;  // serialises Start and Stop
    int listen_fd_ = -1;
    std::thread acceptor_;

    // Last, so that they go first: their threads send through the members above.
    std::unique_ptr<Pbx> pbx_;
    std::unique_ptr<LoadGenerator> load_;
};

}  // namespace amisim
