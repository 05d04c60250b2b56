/*
 * Starts a program with posix_spawn, feeds and drains it through two pipes, and reaps it.
 * RunProgram opens the pipes, Spawn ties them to the child's standard input and output, and one
 * poll loop serves both directions, so a full pipe on one side cannot stall the other. The loop
 * ends at the end of output or on a failure. A failure kills the process group before Reap;
 * otherwise Reap waits for the exit under the same deadline. FindInPath stands apart and only
 * looks up a file.
 */
#include "util/program_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

namespace quodex::util {
namespace {

using Clock = std::chrono::steady_clock;

// Owns one descriptor, with -1 for none. Close may be called early and more than once, which
// RunProgram uses to signal end of input; the destructor covers the early returns.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { Close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

// A pipe write to a program that has already quit raises SIGPIPE, which would end the whole
// server. The signal is blocked on this thread while the program runs, and one that became
// pending is taken off again before the mask is restored.
class SigpipeGuard {
  public:
    SigpipeGuard() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        // A SIGPIPE that was pending before the guard belongs to someone else, so the destructor
        // must leave it in place.
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~SigpipeGuard() {
        if (!was_pending_) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                // The zero timeout makes this take the pending signal without waiting. It has to
                // happen before the old mask returns, or the signal would be delivered at that
                // moment.
                timespec zero{};
                while (sigtimedwait(&pipe_, nullptr, &zero) == -1 && errno == EINTR) {
                }
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  private:
    sigset_t pipe_{};
    sigset_t old_{};
    bool was_pending_ = false;
};

// The pointers borrow from `v`, which must outlive the result unchanged. The closing null pointer
// is the end mark posix_spawn expects of argv and envp.
std::vector<char*> CStrings(const std::vector<std::string>& v) {
    std::vector<char*> out;
    out.reserve(v.size() + 1);
    for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

// A pipe end that landed on 0, 1 or 2 (a server started with those closed) would be overwritten
// by the child's own redirections: such ends are moved above them.
bool MoveAboveStandardFds(int fds[2]) {
    for (int i = 0; i < 2; ++i) {
        if (fds[i] > STDERR_FILENO) continue;
        int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        // On failure both entries are still open descriptors, so the caller can own and close them
        // as usual.
        if (moved < 0) return false;
        ::close(fds[i]);
        fds[i] = moved;
    }
    return true;
}

// Time left as a poll timeout. Less than a whole millisecond counts as 0, thus as expired; the cap
// keeps the value within int, and the caller's loop simply asks again after it.
int MillisLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 1000000 ? 1000000 : static_cast<int>(left);
}

// An empty Error means exit status 0. Exit code 2 gives "exit status 2"; signal 9, which strsignal
// calls "Killed", gives "signal: killed".
Error StatusError(int status) {
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0) return {};
        return Error::New(fmt::format("exit status {}", WEXITSTATUS(status)));
    }
    if (WIFSIGNALED(status)) {
        std::string name = ::strsignal(WTERMSIG(status));
        if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
        return Error::New("signal: " + name);
    }
    return Error::New(fmt::format("wait status {}", status));
}

Error PipeError(int err) {
    return Error::New(fmt::format("pipe: {}", std::strerror(err)));
}

Error TimeLimitError(const ProgramRun& run) {
    return Error::New(fmt::format("(RunProgram) {} ran longer than {} ms and was stopped", run.program,
                                  run.time_limit.count()));
}

// `pid` counts only when `err` is 0; `err` is an errno value.
struct Spawned {
    pid_t pid = -1;
    int err = 0;
};

Spawned Spawn(const ProgramRun& run, int stdin_fd, int stdout_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child carries out the file actions in the order they are added: the pipe ends must be
    // duplicated onto 0 and 1 before everything above 2 is closed. The duplicates do not inherit
    // close-on-exec, so they survive the exec.
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
    if (!run.inherit_stderr) {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    // The server's sockets and files are none of the program's business.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    if (!run.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, run.working_dir.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so that a run out of time is stopped with whatever it started;
    // default signal handling and an empty mask, whatever this thread has.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Group 0 means a new group numbered like the child's own pid, which is what KillGroup relies
    // on.
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // A signal that is ignored here would stay ignored across the exec, so these are put back to
    // their default action.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);

    // Filled completely before CStrings takes pointers, since a later reallocation would leave
    // them dangling.
    std::vector<std::string> argv_strings;
    argv_strings.reserve(run.args.size() + 1);
    argv_strings.push_back(run.program);
    argv_strings.insert(argv_strings.end(), run.args.begin(), run.args.end());
    auto argv = CStrings(argv_strings);
    auto envp = CStrings(run.env);

    Spawned s;
    // posix_spawn returns the error number rather than setting errno.
    s.err = ::posix_spawn(&s.pid, run.program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return s;
}

// The negative pid addresses the whole group, the second call the program itself. Call it only
// before the program is reaped: afterwards the pid may belong to another process.
void KillGroup(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

// Waits for the program until the deadline; then kills it and reaps it. The status, and whether
// the deadline passed.
std::pair<int, bool> Reap(pid_t pid, Clock::time_point deadline) {
    int status = 0;
    while (true) {
        // Asked before the clock is looked at, so a program that has already ended is not reported
        // as late.
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return {status, false};
        if (r < 0 && errno != EINTR) return {status, false};
        if (Clock::now() >= deadline) break;
        // waitpid has no timeout, hence the short sleeps between non-blocking checks.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    KillGroup(pid);
    // SIGKILL cannot be caught, so this blocking wait is for the kernel to finish the program, and
    // no zombie stays behind.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {status, true};
}

}  // namespace

Result<ProgramOutput> RunProgram(const ProgramRun& run) {
    SigpipeGuard sigpipe;
    int in_fds[2];
    int out_fds[2];
    if (::pipe2(in_fds, O_CLOEXEC) != 0) return PipeError(errno);
    bool moved = MoveAboveStandardFds(in_fds);
    // Both ends get their owner before `moved` is checked, so the failure return closes them too.
    Fd in_read(in_fds[0]), in_write(in_fds[1]);
    if (!moved) return PipeError(errno);
    if (::pipe2(out_fds, O_CLOEXEC) != 0) return PipeError(errno);
    moved = MoveAboveStandardFds(out_fds);
    Fd out_read(out_fds[0]), out_write(out_fds[1]);
    if (!moved) return PipeError(errno);

    Spawned child = Spawn(run, in_read.get(), out_write.get());
    // The child has its own copies now. With out_write still open here the read below would not
    // see the end of output, and with in_read open a write to a program that quit would not fail.
    in_read.Close();
    out_write.Close();
    if (child.err != 0) {
        return Error::New(fmt::format("fork/exec {}: {}", run.program, std::strerror(child.err)));
    }

    // The limit counts from after the start. Both ends become non-blocking so that a read or write
    // cannot hold the loop past the deadline.
    const auto deadline = Clock::now() + run.time_limit;
    ::fcntl(in_write.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(out_read.get(), F_SETFL, O_NONBLOCK);
    std::size_t written = 0;
    // Closing at once lets the program see end of input; the loop then polls the output alone.
    if (run.input.empty()) in_write.Close();

    ProgramOutput result;
    Error failure;
    char buf[16384];
    while (out_read.get() >= 0) {
        pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {in_write.get(), POLLOUT, 0}};
        int nfds = in_write.get() >= 0 ? 2 : 1;
        int left = MillisLeft(deadline);
        if (left == 0) {
            failure = TimeLimitError(run);
            break;
        }
        int n = ::poll(fds, nfds, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            failure = Error::New(fmt::format("poll: {}", std::strerror(errno)));
            break;
        }
        // Any event counts, not just POLLOUT: when the reader is gone poll reports an error, and
        // the failing write is what closes this end.
        if (nfds == 2 && fds[1].revents != 0) {
            ssize_t w = ::write(in_write.get(), run.input.data() + written, run.input.size() - written);
            // A write may take only part. With 100000 bytes of input and 65536 taken, the next
            // write starts at offset 65536 with 34464 bytes to go.
            if (w > 0) written += static_cast<std::size_t>(w);
            // A program that does not read all of its input (or has quit) just does not get it.
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == run.input.size()) in_write.Close();
        }
        // A hang-up can come without POLLIN; the read then returns 0 and closing the end finishes
        // the loop.
        if (fds[0].revents != 0) {
            ssize_t r = ::read(out_read.get(), buf, sizeof buf);
            if (r > 0) {
                // Checked before appending, so the output kept stays within the limit. With a
                // limit of 20000 and reads of 16384 and 4000, the second would make 20384: it is
                // dropped and 16384 bytes are returned with the error.
                if (result.out.size() + static_cast<std::size_t>(r) > run.output_limit) {
                    failure =
                        Error::New(fmt::format("(RunProgram) {} printed more than {} bytes and was stopped",
                                               run.program, run.output_limit));
                    break;
                }
                result.out.append(buf, static_cast<std::size_t>(r));
            } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                out_read.Close();
            }
        }
    }
    // A program may close its output and still read its input; it needs this end of input before
    // the wait below.
    in_write.Close();
    out_read.Close();

    if (failure) {
        KillGroup(child.pid);
        // With the deadline already reached, Reap does not linger: it collects the killed program,
        // killing again if it is not gone yet.
        Reap(child.pid, Clock::now());
        return {std::move(result), failure};
    }
    auto [status, late] = Reap(child.pid, deadline);
    if (late) {
        return {std::move(result), TimeLimitError(run)};
    }
    // After a signal or a passed deadline exit_status keeps its -1, which tells callers that there
    // is no exit code.
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    return {std::move(result), StatusError(status)};
}

std::string FindInPath(const std::string& name, const std::string& search_path) {
    if (name.empty() || name.find('/') != std::string::npos) return "";
    std::size_t start = 0;
    // The `<=` lets a trailing empty element count: in "/bin:" the second round starts at 5, the
    // length, and tries the current folder. An empty search_path likewise gives one such round.
    while (start <= search_path.size()) {
        std::size_t end = search_path.find(':', start);
        if (end == std::string::npos) end = search_path.size();
        std::string candidate = end == start ? std::string(".") : search_path.substr(start, end - start);
        candidate.append("/").append(name);
        struct stat st {};
        // Folders usually carry the execute bit too, so the regular-file test is needed beside
        // access.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return "";
}

}  // namespace quodex::util
