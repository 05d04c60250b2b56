#pragma once
// One immutable snapshot that a writer replaces as a whole while any number of readers keep
// using the version they already took.
#include <memory>
#include <mutex>
#include <utility>

namespace quodex::configs {

template <class T>
class Published {
  public:
    Published() : value_(std::make_shared<const T>()) {}

    std::shared_ptr<const T> Load() const {
        std::lock_guard lock(mu_);
        return value_;
    }
    void Store(std::shared_ptr<const T> value) {
        std::lock_guard lock(mu_);
        value_.swap(value);
        // The old snapshot is released outside the lock (in `value`'s destructor).
    }
    void Store(T value) { Store(std::make_shared<const T>(std::move(value))); }

  private:
    mutable std::mutex mu_;
    std::shared_ptr<const T> value_;
};

}  // namespace quodex::configs
