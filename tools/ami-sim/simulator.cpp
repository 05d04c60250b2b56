/*
 * Plays the server side of an Asterisk manager interface over TCP. An acceptor thread wraps each
 * client socket in a Connection, whose received blocks come to HandleBlock; that records the
 * action, deals with login and permissions, offers the action to the Pbx and falls back to Answer.
 * Events from the Pbx and messages sent by hand both go out through Broadcast, while Feed replays
 * scenarios to one session after its login. mu_ guards the sessions, the recorded actions and the
 * options that change at run time, and changed_ wakes the WaitFor methods. listener_mu_ is taken
 * before mu_ and keeps Start and Stop apart.
 */
#include "simulator.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>

#include "answers.hpp"
#include "connection.hpp"

namespace amisim {

namespace {

// The formatted text must fit in 32 bytes with its terminator. The two formats used here give 10
// and 8 characters, as in 2024-01-31 and 09:05:00.
std::string FormatLocal(std::chrono::system_clock::time_point t, const char* format) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes above 127 have where char is signed.
std::string Lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The classes of the actions this simulator answers, as Asterisk registers them: an action is
// allowed when the account has any one of its classes. An action not listed needs none.
bool MayWrite(const std::vector<std::string>& account, std::string_view action) {
    // The keys are lower case and looked up exactly, so the caller must pass the action already
    // lowered, as HandleBlock does.
    static const std::map<std::string_view, std::vector<std::string_view>> kAuthority = {
        {"originate", {"originate"}},
        {"redirect", {"call"}},
        {"atxfer", {"call"}},
        {"bridge", {"call"}},
        {"playdtmf", {"call"}},
        {"setvar", {"call"}},
        {"hangup", {"system", "call"}},
        {"getvar", {"call", "reporting"}},
        {"status", {"system", "call", "reporting"}},
        {"command", {"command"}},
        {"updateconfig", {"config"}},
        {"listcategories", {"config"}},
        {"coresettings", {"system", "reporting"}},
        {"createconfig", {"config"}},
        {"getconfig", {"system", "config"}},
        {"reload", {"system", "config"}},
        {"corestatus", {"system", "reporting"}},
        {"coreshowchannels", {"system", "reporting"}},
        {"userevent", {"user"}},
        {"mixmonitor", {"system", "call"}},
        {"stopmixmonitor", {"system", "call"}},
    };
    // An empty class list means an unrestricted account, not one without rights. With the list
    // "Call", hangup passes through its second class, while originate is refused because it needs
    // its own class.
    if (account.empty()) return true;
    auto it = kAuthority.find(action);
    if (it == kAuthority.end()) return true;
    for (const auto& have : account) {
        auto klass = Lower(have);
        if (klass == "all") return true;
        for (auto need : it->second)
            if (klass == need) return true;
    }
    return false;
}

// Looks only at the name of the first header: "Event: Hangup" is an event, "Response: Success" is
// not, and neither is text without a colon.
bool IsEvent(std::string_view raw) {
    auto colon = raw.find(':');
    return colon != std::string_view::npos && EqualsNoCase(raw.substr(0, colon), "Event");
}

// What the login's Events header asks for, read as Asterisk reads it: "off", "no", "false" or "0"
// turn events off; empty, "on", "yes", "true" or "all" take every class; otherwise a comma list of
// classes: an event reaches the session only when every class its Privilege names (but "all") is
// in the list, and FullyBooted needs "system" among them.
EventChoice ReadEvents(std::string_view value) {
    // The names cut out below are views into this local copy, so the choice has to store them as
    // strings of its own.
    auto v = Lower(value);
    if (v == "off" || v == "no" || v == "false" || v == "0") return {false, false, {}};
    if (v.empty() || v == "on" || v == "yes" || v == "true" || v == "all") return {};
    // The class list is present but empty here, which differs from the absent list of the returns
    // above. "call,system" ends as the classes call and system with the system flag set;
    // "call,all" drops what was gathered and takes everything.
    EventChoice choice{true, false, std::vector<std::string>{}};
    std::string_view rest = v;
    while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string_view name = rest.substr(0, comma);
        if (name == "all") return {};
        if (name == "system") choice.system = true;
        choice.classes->emplace_back(name);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    return choice;
}

// Uses the steady clock, so setting the system time does not shift the result. Fractions are cut
// off: 1999 ms gives 1.
long SecondsSince(std::chrono::steady_clock::time_point t) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t).count());
}

}  // namespace

// The Pbx is built before the load generator, which is handed a reference to it. The sink enters
// Broadcast and so takes mu_, which means that code holding mu_ must not call into the Pbx: an
// event emitted during that call could block on the same lock.
Simulator::Simulator(Options options)
    : options_(std::move(options)),
      started_(std::chrono::steady_clock::now()),
      startup_date_(FormatLocal(std::chrono::system_clock::now(), "%Y-%m-%d")),
      startup_time_(FormatLocal(std::chrono::system_clock::now(), "%H:%M:%S")),
      last_reload_(started_) {
    // The exchange's own events reach a session only in the classes its login asked for, as
    // Asterisk's do; what a test sends by hand goes out as it is.
    pbx_ = std::make_unique<Pbx>(options_.pbx,
                                 [this](const std::string& event) { Broadcast(event, 0, {}, false, true); });
    if (options_.load.max_calls > 0) {
        load_ = std::make_unique<LoadGenerator>(*pbx_, options_.load,
                                                [this](std::string_view line) { Log(line); });
    }
}

// The order matters. The load generator uses the Pbx, and so do the sessions' handlers, so both
// are gone before the Pbx is destroyed. Events it emits in the meantime find an empty session list
// after Stop.
Simulator::~Simulator() {
    load_.reset();
    Stop();
    pbx_.reset();
}

// DropConnections, PauseReading and ResumeReading log with mu_ held, and Start and Stop with
// listener_mu_ held. A log callback must therefore not call back into methods that take these
// locks, such as Port or Actions.
void Simulator::Log(std::string_view line) const {
    if (options_.log) options_.log(line);
}

// Waiters test their condition under mu_. Passing through the lock once means a waiter has either
// seen the new state or is already asleep when the wakeup comes, so it cannot fall between its
// test and its sleep. Must not be called with mu_ held.
void Simulator::Changed() {
    { std::lock_guard lock(mu_); }
    changed_.notify_all();
}

// Returns the port listened on, or 0 on failure. Port 0 lets the system choose a free one. While
// already listening, the argument is ignored and the current port returned.
uint16_t Simulator::Start(uint16_t port) {
    std::lock_guard listener(listener_mu_);
    if (listen_fd_ >= 0) return Port();

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(options_.host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) {
        Log("cannot resolve " + options_.host + ": " + ::gai_strerror(rc));
        return 0;
    }
    int fd = -1;
    std::string failure;
    // Tries the resolved addresses in turn and keeps the first that can be bound and listened on;
    // the condition on fd ends the loop once one is held.
    for (addrinfo* ai = found; ai && fd < 0; ai = ai->ai_next) {
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) continue;
        // A restart must get the same port back while the old sessions' sockets sit in TIME_WAIT.
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 64) == 0) break;
        // The error text is taken before close, which may overwrite errno.
        failure = std::strerror(errno);
        ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(found);
    if (fd < 0) {
        Log("cannot listen on " + options_.host + ":" + std::to_string(port) + ": " + failure);
        return 0;
    }

    // The port is read back from the socket because a request for port 0 only gets its real number
    // at bind.
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    uint16_t bound_port = bound.ss_family == AF_INET6
                              ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                              : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    {
        std::lock_guard lock(mu_);
        port_ = bound_port;
    }
    listen_fd_ = fd;
    // The thread gets the descriptor by value. Taking listener_mu_ to read listen_fd_ would
    // deadlock with Stop, which holds that lock while it joins the thread.
    acceptor_ = std::thread([this, fd] { AcceptLoop(fd); });
    Log("listening on " + options_.host + ":" + std::to_string(bound_port));
    return bound_port;
}

// May be called repeatedly, or without a Start. port_ keeps its value, so Port() still gives the
// last port and can be passed to Start to come back on it.
void Simulator::Stop() {
    std::lock_guard listener(listener_mu_);
    if (listen_fd_ >= 0) {
        ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the acceptor
        // Joining first means that no new session can be added after the list is emptied below.
        acceptor_.join();
        ::close(listen_fd_);
        listen_fd_ = -1;
        Log("stopped");
    }
    std::vector<std::unique_ptr<Connection>> closing;
    {
        std::lock_guard lock(mu_);
        closing.swap(connections_);
    }
    // All sessions are told to drop before the first one is destroyed, so they can wind down side
    // by side instead of one after another.
    for (auto& conn : closing) conn->Drop();
    closing.clear();  // waits for their threads, outside the lock their handlers take
    Changed();
}

uint16_t Simulator::Port() const {
    std::lock_guard lock(mu_);
    return port_;
}

void Simulator::AcceptLoop(int listen_fd) {
    while (true) {
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // When descriptors or memory run out, the waiting client stays in the queue and
            // accept4 would fail again at once. The short sleep keeps the loop from spinning until
            // some are freed.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            return;  // the listener was shut down
        }
        // Pieces sent with pauses between them must leave as separate segments.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Finished sessions are cleared here, on the next accept, or in Stop. Until then they stay
        // in connections_, which is why the counting methods ask Open().
        Reap();

        std::string greeting;
        for (const auto& line : options_.lines_before_greeting) greeting.append(line).append("\r\n");
        if (options_.send_greeting) greeting.append("Asterisk Call Manager/" + options_.version + "\r\n");

        std::size_t id;
        {
            std::lock_guard lock(mu_);
            // Ids keep rising across Stop and Start, so an id in the recorded actions names one
            // session for the life of the simulator.
            id = next_connection_++;
            connections_.push_back(std::make_unique<Connection>(
                fd, id, std::move(greeting),
                [this](Connection& c, std::string raw) { return HandleBlock(c, std::move(raw)); },
                [this](Connection& c) {
                    // This callback takes mu_ through Changed, so it must not run from inside
                    // Drop, Push or SetReading, which are called here with mu_ held.
                    Log("conn " + std::to_string(c.id()) + ": closed");
                    Changed();
                }));
        }
        Log("conn " + std::to_string(id) + ": accepted");
        Changed();
    }
}

void Simulator::Reap() {
    // Declared outside the locked block so that the sessions are destroyed after mu_ is released;
    // their handlers may be waiting for it. With sessions 1, 2 and 3 of which 2 is finished, 1 and
    // 3 stay in order and 2 moves here.
    std::vector<std::unique_ptr<Connection>> finished;
    {
        std::lock_guard lock(mu_);
        auto done = std::stable_partition(connections_.begin(), connections_.end(),
                                          [](const auto& c) { return !c->Finished(); });
        std::move(done, connections_.end(), std::back_inserter(finished));
        connections_.erase(done, connections_.end());
    }
}

// Returns false when the session is to end, as after Logoff or a refused login, and true
// otherwise. The checks run in a fixed order: login, logoff and challenge are answered before the
// login check, and the write classes are judged after it.
bool Simulator::HandleBlock(Connection& conn, std::string raw) {
    auto headers = ParseHeaders(raw);
    auto action = FindHeader(headers, "Action");
    auto id = FindHeader(headers, "ActionID");
    {
        // Recorded before it is judged, so Actions() also shows requests that are refused below or
        // come before login.
        std::lock_guard lock(mu_);
        actions_.push_back({conn.id(), headers, std::move(raw)});
    }
    changed_.notify_all();
    Log("conn " + std::to_string(conn.id()) + ": Action " + action + (id.empty() ? "" : " ActionID " + id));

    auto name = Lower(action);
    if (name.empty()) {
        conn.Write(answers::Response("Error", id, "Missing action in request"));
        return true;
    }
    if (name == "login") return HandleLogin(conn, headers, id);
    if (name == "logoff") {
        conn.Write(answers::Response("Goodbye", id, "Thanks for all the fish."));
        return false;
    }
    if (name == "challenge") {
        // Answered before login, as Asterisk does; an MD5 login with the key is not supported.
        if (EqualsNoCase(FindHeader(headers, "AuthType"), "MD5"))
            conn.Write(answers::Challenge(id, std::to_string(100000000 + conn.id())));
        else
            conn.Write(answers::Response("Error", id, "Must specify AuthType"));
        return true;
    }
    if (!conn.LoggedIn()) {
        conn.Write(answers::Response("Error", id, "Permission denied"));
        return true;
    }
    if (!MayWrite(options_.write_classes, name)) {
        conn.Write(answers::Response("Error", id, "Permission denied"));
        return true;
    }
    // A command with configured output is answered with it, whatever the exchange knows.
    bool configured = false;
    if (name == "command") {
        std::lock_guard lock(mu_);
        configured = options_.command_output.count(FindHeader(headers, "Command")) > 0;
    }
    // mu_ is not held here, since the Pbx may emit events into Broadcast. What the Pbx declines
    // falls through to Answer, for example a Getvar that is then looked up in the configured
    // variables.
    if (!configured && pbx_->Handle(name, headers, id, [&conn](const std::string& a) { conn.Write(a); }))
        return true;
    conn.Write(Answer(name, headers, id));
    return true;
}

bool Simulator::HandleLogin(Connection& conn, const std::vector<Header>& headers, const std::string& id) {
    auto tag = "conn " + std::to_string(conn.id()) + ": ";
    // A repeated login keeps the event choice of the first, is not counted again and starts no
    // second feeder.
    if (conn.LoggedIn()) {
        conn.Write(answers::Response("Success", id, "Already authenticated"));
        return true;
    }
    auto user = FindHeader(headers, "Username");
    // Asterisk finds the manager user without regard to case; the secret must match exactly.
    if (!EqualsNoCase(user, options_.username) || FindHeader(headers, "Secret") != options_.secret) {
        // Sleeps without mu_, so other sessions and waiting tests carry on during the delay.
        std::this_thread::sleep_for(options_.login_failure_delay);
        Log(tag + "login refused for user " + user);
        conn.Write(answers::Response("Error", id, "Authentication failed"));
        return false;  // Asterisk closes the session
    }

    auto events = ReadEvents(FindHeader(headers, "Events"));
    std::string answer = answers::Response("Success", id, "Authentication accepted");
    {
        std::lock_guard lock(mu_);
        // FullyBooted is joined to the answer so that both are handed over as one text, with no
        // event in between. A login with Events "call" gets the response alone; "system,call" gets
        // both.
        if (events.system) answer += answers::FullyBooted(SecondsSince(started_), SecondsSince(last_reload_));
    }
    // Counted once the session takes events and before its client can read the answer: whoever
    // waits for the login, either way, may send at once and finds it counted.
    conn.LogIn(std::move(answer), std::move(events), [this] { logins_.fetch_add(1); });
    Log(tag + "logged in as " + user);
    Changed();

    if (!options_.replay_after_login.empty()) conn.StartFeeder([this](Connection& c) { Feed(c); });
    return true;
}

std::string Simulator::Answer(std::string_view action, const std::vector<Header>& headers,
                              const std::string& id) {
    if (action == "corestatus") {
        answers::CoreStatusFields fields{startup_date_, startup_time_, {}, {}, 0};
        std::lock_guard lock(mu_);
        fields.reload_date = options_.reload_date;
        fields.reload_time = options_.reload_time;
        return answers::CoreStatus(id, fields);
    }
    if (action == "ping") return answers::Ping(id, std::chrono::system_clock::now());
    if (action == "getvar") {
        auto variable = FindHeader(headers, "Variable");
        if (variable.empty()) return answers::Response("Error", id, "No variable specified");
        auto channel = FindHeader(headers, "Channel");
        // A value set for one channel wins over a general one: the key is channel, space,
        // variable, then the variable alone. If neither exists the answer carries an empty value
        // rather than an error.
        std::lock_guard lock(mu_);
        auto it = options_.variables.find(channel + " " + variable);
        if (it == options_.variables.end()) it = options_.variables.find(variable);
        return answers::Getvar(id, variable, it == options_.variables.end() ? "" : it->second);
    }
    if (action == "command") {
        auto command = FindHeader(headers, "Command");
        if (command.empty()) return answers::Response("Error", id, "No command provided");
        auto it = options_.command_output.find(command);
        return answers::CommandFollows(id, it == options_.command_output.end() ? "" : it->second);
    }
    // Actions without a branch above are answered with Success, including names the simulator does
    // not know.
    return answers::Response("Success", id, answers::SuccessMessage(action));
}

// Runs for a single session from the start of its own login, so clients that log in at different
// times are each at their own place in the replay. A false from Pause, WaitForRoom or Push ends
// the feed at once, even when looping.
void Simulator::Feed(Connection& conn) {
    std::size_t messages = 0;
    std::chrono::milliseconds sleeps{0};
    for (const auto& scenario : options_.replay_after_login) {
        messages += scenario.MessageCount();
        for (const auto& step : scenario.steps) sleeps += step.sleep;
    }
    // A loop with nothing to send and no pause in it would only spin.
    bool loop =
        options_.replay_loop && (messages > 0 || sleeps.count() > 0 || options_.replay_pace.count() > 0);
    auto tag = "conn " + std::to_string(conn.id()) + ": ";
    do {
        for (const auto& scenario : options_.replay_after_login) {
            Log(tag + "replaying " + scenario.name);
            for (const auto& step : scenario.steps) {
                if (step.message.empty()) {
                    if (!conn.Pause(step.sleep)) return;
                    continue;
                }
                if (!conn.WaitForRoom() || !conn.Push(step.message, IsEvent(step.message))) return;
                if (!conn.Pause(options_.replay_pace)) return;
            }
        }
    } while (loop);
}

std::size_t Simulator::ConnectionCount() const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(
        std::count_if(connections_.begin(), connections_.end(), [](const auto& c) { return c->Open(); }));
}

// A running total that is not lowered when sessions close or on Stop. The counter is atomic, so no
// lock is needed.
std::size_t Simulator::LoginCount() const {
    return logins_.load();
}

// Returns a copy, so the caller can go through it while handlers append further actions.
std::vector<RecordedAction> Simulator::Actions() const {
    std::lock_guard lock(mu_);
    return actions_;
}

void Simulator::ClearActions() {
    std::lock_guard lock(mu_);
    actions_.clear();
}

// The predicate is tested at once and after each wakeup, with mu_ held, so it must work on its
// argument and not call methods that lock mu_, such as Actions. The result is false if it still
// fails at the timeout.
bool Simulator::WaitFor(std::function<bool(const std::vector<RecordedAction>&)> pred,
                        std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return pred(actions_); });
}

bool Simulator::WaitForLogins(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    // Changed() takes mu_ before it wakes the waiters, so a count raised outside mu_ is not missed.
    return changed_.wait_for(lock, timeout, [&] { return logins_.load() >= n; });
}

// Waits for exactly n open sessions, not at least n, so 0 can be used to wait until all have
// closed.
bool Simulator::WaitForConnections(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(),
                                                      [](const auto& c) { return c->Open(); })) == n;
    });
}

void Simulator::SetReloadStamp(std::string date, std::string time) {
    // The line is built before date and time are moved from.
    std::string line = "reload stamp now " + date + " " + time;
    {
        std::lock_guard lock(mu_);
        options_.reload_date = std::move(date);
        options_.reload_time = std::move(time);
        last_reload_ = std::chrono::steady_clock::now();
    }
    Log(line);
}

// The key is a variable name, or a channel name, a space and a variable name, matching the lookup
// in Answer.
void Simulator::SetVariable(std::string key, std::string value) {
    std::lock_guard lock(mu_);
    options_.variables[std::move(key)] = std::move(value);
}

// Returns how many sessions accepted the message. Holding mu_ over the whole loop gives the
// sessions the messages of concurrent callers in the same order.
std::size_t Simulator::Broadcast(std::string_view raw, std::size_t chunk, std::chrono::milliseconds gap,
                                 bool close_after, bool by_class) {
    bool event = IsEvent(raw);
    std::size_t sent = 0;
    std::lock_guard lock(mu_);
    for (auto& conn : connections_)
        sent += conn->Push(std::string(raw), event, chunk, gap, close_after, by_class) ? 1 : 0;
    return sent;
}

std::size_t Simulator::Send(std::string_view raw) {
    return Broadcast(raw, 0, {}, false);
}

std::size_t Simulator::SendSplit(std::string_view raw, std::size_t chunk, std::chrono::milliseconds gap) {
    return Broadcast(raw, chunk, gap, false);
}

// The cut is by bytes and rounds down: "Event: Hangup" with its two line ends has 17 bytes, of
// which the 8 bytes "Event: H" are sent.
std::size_t Simulator::SendHalfAndClose(std::string_view raw) {
    Log("sending half a message, then closing");
    return Broadcast(raw.substr(0, raw.size() / 2), 0, {}, true);
}

// The listener stays open, so clients can reconnect straight away.
void Simulator::DropConnections() {
    std::lock_guard lock(mu_);
    for (auto& conn : connections_) conn->Drop();
    Log("dropped every session");
}

// Applies to the sessions connected at this moment; those accepted later are not told to pause.
void Simulator::PauseReading() {
    std::lock_guard lock(mu_);
    for (auto& conn : connections_) conn->SetReading(false);
    Log("sessions stopped reading");
}

void Simulator::ResumeReading() {
    std::lock_guard lock(mu_);
    for (auto& conn : connections_) conn->SetReading(true);
    Log("sessions read again");
}

// The file is parsed completely first, so a bad one returns its error before anything is sent.
quodex::Error Simulator::Replay(const std::string& path, std::chrono::milliseconds pace) {
    auto scenario = LoadScenario(path);
    if (!scenario.ok()) return scenario.err;
    Replay(scenario.value, pace);
    return {};
}

// Blocks the calling thread until the last step is out. The pace follows each message, the last
// included: three messages at 100 ms and one 200 ms pause take at least 500 ms. mu_ is released
// between steps, so a session that joins midway can receive the rest.
void Simulator::Replay(const Scenario& scenario, std::chrono::milliseconds pace) {
    Log("replaying " + scenario.name + " to every session");
    for (const auto& step : scenario.steps) {
        if (step.message.empty()) {
            std::this_thread::sleep_for(step.sleep);
            continue;
        }
        Send(step.message);
        if (pace.count() > 0) std::this_thread::sleep_for(pace);
    }
}

}  // namespace amisim
