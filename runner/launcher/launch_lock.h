// One launch at a time per cache directory: an exclusive lock on a file in
// the product directory. The kernel drops the lock when its holder ends, so a
// launch that crashed or was killed never blocks the next one.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"

namespace zorvin {

inline constexpr const char* LAUNCH_LOCK_NAME = "launch.lock";

class launchLock {
 public:
  // Takes the lock on the file at path (created 0644 when missing) without
  // waiting: null when another launch holds it. Errors "open %s: %s",
  // "lock %s: %s".
  static Result<std::unique_ptr<launchLock>> tryTake(const std::string& path);
  // Releases the lock.
  ~launchLock();
  launchLock(const launchLock&) = delete;
  launchLock& operator=(const launchLock&) = delete;

 private:
  explicit launchLock(int fd) : fd_(fd) {}
  const int fd_;
};

}  // namespace zorvin
