// A one-shot notice: fired once, stays fired; readers test it without waiting
// or wait for it with a time limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zorvin {

class Notice {
 public:
  void fire() {
    {
      std::lock_guard lock(mutex_);
      fired_ = true;
    }
    changed_.notify_all();
  }

  bool fired() const {
    std::lock_guard lock(mutex_);
    return fired_;
  }

  // True when the notice fired within the time given.
  bool waitFor(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return fired_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool fired_ = false;
};

}  // namespace zorvin
