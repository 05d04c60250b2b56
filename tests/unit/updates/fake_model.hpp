#pragma once
// A call model for the publisher tests: the test sets what it holds (under the model lock, since
// publisher threads may be reading), and every read checks that the model lock is held.
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "activecalls/updates/model_reader.hpp"

namespace quodex::updates::testing {

class FakeModel : public ModelReader {
  public:
    explicit FakeModel(std::mutex& model_lock) : model_lock_(model_lock) {}

    // Channels named "ch0", "ch1", ... by their place, with these counters.
    void Set(const std::vector<std::optional<long long>>& counters, std::string calls = "null") {
        std::vector<ChannelMark> marks;
        for (std::size_t i = 0; i < counters.size(); ++i) marks.push_back({"ch" + std::to_string(i), counters[i]});
        SetMarks(std::move(marks), std::move(calls));
    }
    void SetMarks(std::vector<ChannelMark> marks, std::string calls = "null") {
        std::lock_guard lock(model_lock_);
        counters_ = std::move(marks);
        calls_ = std::move(calls);
    }

    void ChannelUpdateCounters(std::vector<ChannelMark>& out) const override {
        CheckLocked();
        out = counters_;
    }
    void AppendCallsJson(std::string& out) const override {
        CheckLocked();
        out.append(calls_);
    }
    // The fake's call list has no answer clock: the view is the list, as one call.
    CallsViewMarks CallsView() const override {
        CheckLocked();
        auto text = std::make_shared<const std::string>(calls_);
        return {true, {{text, *text, {}, {}}}};
    }

    int unlocked_reads() const { return unlocked_reads_; }

  private:
    // Whoever holds the lock, it is not the thread that asks for it from the side.
    void CheckLocked() const {
        bool free = std::async(std::launch::async, [this] {
                        if (!model_lock_.try_lock()) return false;
                        model_lock_.unlock();
                        return true;
                    }).get();
        if (free) ++unlocked_reads_;
    }

    std::mutex& model_lock_;
    std::vector<ChannelMark> counters_;
    std::string calls_ = "null";
    mutable std::atomic<int> unlocked_reads_{0};
};

}  // namespace quodex::updates::testing
