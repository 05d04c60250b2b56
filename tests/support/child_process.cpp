#include "support/child_process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quodex::testing {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args) {
    std::string out = (dir_.path() / "stdout").string();
    std::string err = (dir_.path() / "stderr").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + program);
}

ChildProcess::~ChildProcess() { Kill(); }

std::string ChildProcess::Stdout() const { return ReadFile(dir_.path() / "stdout"); }
std::string ChildProcess::Stderr() const { return ReadFile(dir_.path() / "stderr"); }

bool ChildProcess::Running() {
    if (status_) return false;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return false;
    }
    return true;
}

bool ChildProcess::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (Stderr().find(text) != std::string::npos) return true;
        if (!Running()) return Stderr().find(text) != std::string::npos;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (Running()) {
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

void ChildProcess::Kill() {
    if (!Running()) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    status_ = -1;
}

namespace {

// Whether a listening socket could take the port on 127.0.0.1 now; 0 asks the kernel for any.
std::uint16_t TryBind(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    std::uint16_t got = 0;
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        got = ntohs(a.sin_port);
    ::close(fd);
    return got;
}

// The lowest port the kernel gives to outgoing connections (ip_local_port_range).
int FirstEphemeralPort() {
    std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    return (f >> low) ? low : 0;
}

}  // namespace

std::uint16_t FreePort() {
    // The port is free only until the server binds it. A port from the ephemeral range can be
    // taken in between by any outgoing connection of the many tests that run at once (seen as
    // "address already in use"), so the pick comes from below that range, at random so that
    // parallel test programs do not walk the same sequence.
    constexpr int kLowest = 10000;
    const int ephemeral = FirstEphemeralPort();
    if (ephemeral > kLowest + 1000) {
        thread_local std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
        std::uniform_int_distribution<int> pick(kLowest, ephemeral - 1);
        for (int tries = 0; tries < 100; ++tries) {
            auto port = static_cast<std::uint16_t>(pick(rng));
            if (TryBind(port) == port) return port;
        }
    }
    return TryBind(0);
}

}  // namespace quodex::testing
