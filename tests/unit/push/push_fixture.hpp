/*
 * Gives a device registry everything it needs to run without a network or the real time. Work that
 * the registry passes to its runner is counted and posted to a four-thread pool, and its sends end
 * up in one recorder, which stores them under a mutex and returns an error the test has chosen.
 * Because sends may finish on pool threads, a test first waits for a count and then reads the
 * recorded deliveries.
 */
#pragma once
// The device registry with recording stand-ins for the two push services and the debug consoles,
// a settable clock and a real worker pool.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "activecalls/ami/event_targets.hpp"
#include "activecalls/push/kivo_apns.hpp"
#include "support/recording_sink.hpp"

namespace quodex::push::testing {

using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;


struct Delivery {
    std::string service;  // "apple" or "google"
    std::string token;
    std::string payload;
    // A Google delivery keeps -1, and operator== compares this field too, so an expected Google
    // entry must leave it unset.
    std::chrono::seconds expiry{-1};  // Apple only

    friend bool operator==(const Delivery&, const Delivery&) = default;
    // Looks at the token alone, so two deliveries can be unequal although neither sorts before the
    // other.
    friend bool operator<(const Delivery& a, const Delivery& b) { return a.token < b.token; }
};

inline std::ostream& operator<<(std::ostream& os, const Delivery& d) {
    return os << d.service << " " << d.token << " " << d.payload << " " << d.expiry.count() << "s";
}

// Both push services: records each notification, can fail, and can hold senders until released.
class RecordingServices {
  public:
    AppleSend Apple() {
        return [this](const std::string& token, const std::string& payload, std::chrono::seconds expiry) {
            return Record({"apple", token, payload, expiry}, apple_error_);
        };
    }
    GoogleSend Google() {
        return [this](const std::string& token, const std::string& payload) {
            return Record({"google", token, payload}, google_error_);
        };
    }

    // Also reaches senders that are already held: Record reads the error only when it returns, so
    // Hold, a send, Fail and then Release gives that send the new error.
    void Fail(Error apple, Error google) {
        std::lock_guard lock(mu_);
        apple_error_ = std::move(apple);
        google_error_ = std::move(google);
    }
    // A test that holds senders must call Release before it ends, because destroying the pool
    // joins its threads and a held sender would never return.
    void Hold() {
        std::lock_guard lock(mu_);
        held_ = true;
    }
    void Release() {
        {
            std::lock_guard lock(mu_);
            held_ = false;
        }
        cv_.notify_all();
    }

    // Waits until `n` senders have entered (held ones included) / finished.
    bool WaitEntered(std::size_t n) {
        // The count runs from construction and is never reset, so after two sends the next one is
        // awaited with 3. False means that ten seconds passed first.
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 10s, [&] { return entered_ >= n; });
    }
    bool WaitDelivered(std::size_t n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 10s, [&] { return deliveries_.size() >= n; });
    }
    // By token, so that tests need not care which pool thread came first.
    std::vector<Delivery> Sorted() const {
        std::lock_guard lock(mu_);
        auto out = deliveries_;
        // The stable sort keeps deliveries with the same token in the order they were recorded.
        std::stable_sort(out.begin(), out.end());
        return out;
    }
    std::vector<Delivery> InOrder() const {
        std::lock_guard lock(mu_);
        return deliveries_;
    }

  private:
    // A send that returns an error is recorded as well. `err` refers to the member itself and is
    // copied while the lock is still held, which keeps it from racing with Fail.
    Error Record(Delivery d, const Error& err) {
        std::unique_lock lock(mu_);
        ++entered_;
        cv_.notify_all();
        // Waiting gives up the mutex, so other senders can enter and Release can get in while this
        // one is held.
        cv_.wait(lock, [&] { return !held_; });
        deliveries_.push_back(std::move(d));
        cv_.notify_all();
        return err;
    }

    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool held_ = false;
    std::size_t entered_ = 0;
    Error apple_error_;
    Error google_error_;
    std::vector<Delivery> deliveries_;
};

class FakeClock {
  public:
    SysClock::time_point now() const {
        std::lock_guard lock(mu_);
        return now_;
    }
    void Set(SysClock::time_point t) {
        std::lock_guard lock(mu_);
        now_ = t;
    }

  private:
    mutable std::mutex mu_;
    // Starts well after the epoch, so a test can also set earlier times; it moves only through
    // Set.
    SysClock::time_point now_ = SysClock::time_point{} + 20000h;
};

inline configs::UserData User(const std::string& ext) {
    configs::UserData u;
    u.Extension = ext;
    u.Context = "from-internal";
    u.Name = "User " + ext;
    return u;
}

class PushTest : public ::testing::Test {
  protected:
    ~PushTest() override { EXPECT_EQ(sink_.ami_forwards(), 0u) << "AMI forward from the registry"; }

    KivoAPNSParts Parts(Runner run, ami::UpdateSink* updates) {
        return {.apple = services_.Apple(),
                .google = services_.Google(),
                .run = std::move(run),
                .updates = updates,
                .now = [this] { return clock_.now(); }};
    }
    Runner Pooled() {
        return [this](std::function<void()> job) {
            // Counts jobs handed over, not jobs finished.
            posted_.fetch_add(1);
            boost::asio::post(pool_, std::move(job));
        };
    }

    quodex::testing::RecordingSink sink_;
    RecordingServices services_;
    FakeClock clock_;
    std::atomic<int> posted_{0};
    // Built before pool_ exists: the runner only captures `this` and touches the pool when called,
    // so no job may be run while the registry is being constructed.
    KivoAPNS devices_{Parts(Pooled(), &sink_)};
    // Declared after the registry: its jobs are finished or dropped before the registry goes.
    boost::asio::thread_pool pool_{4};
};

}  // namespace quodex::push::testing
