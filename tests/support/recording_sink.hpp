#pragma once
// What the debug consoles would be sent: error and debug texts, and how many raw AMI messages
// were forwarded. Thread-safe, for code that reports from worker threads.
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "activecalls/ami/event_targets.hpp"

namespace quodex::testing {

class RecordingSink final : public ami::UpdateSink {
  public:
    void SendErrorMessage(const Error& err) override {
        std::lock_guard lock(mu_);
        errors_.push_back(err.text());
    }
    void SendDebugMessage(std::string_view text) override {
        std::lock_guard lock(mu_);
        debug_.emplace_back(text);
    }
    void sendAmiMessage(const ami::AmiStruct&) override {
        std::lock_guard lock(mu_);
        ++ami_forwards_;
    }

    std::vector<std::string> errors() const {
        std::lock_guard lock(mu_);
        return errors_;
    }
    std::vector<std::string> debug() const {
        std::lock_guard lock(mu_);
        return debug_;
    }
    std::size_t ami_forwards() const {
        std::lock_guard lock(mu_);
        return ami_forwards_;
    }

  private:
    mutable std::mutex mu_;
    std::vector<std::string> errors_;
    std::vector<std::string> debug_;
    std::size_t ami_forwards_ = 0;
};

}  // namespace quodex::testing
