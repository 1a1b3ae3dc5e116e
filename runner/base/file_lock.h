// An exclusive lock on a file, taken without waiting. The kernel drops it
// when its holder ends, so a holder that crashed, was killed or lost its
// power never blocks the next one.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/result.h"

namespace zorvin {

class fileLock {
 public:
  enum class whenMissing { create, fail };

  // Takes the lock on the file at path (created 0644 when missing, unless
  // told to fail then) without waiting: null when another holder has it.
  // Errors "open %s: %s", "lock %s: %s".
  static Result<std::unique_ptr<fileLock>> tryTake(const std::string& path,
                                                   whenMissing missing = whenMissing::create);
  // Releases the lock.
  ~fileLock();
  fileLock(const fileLock&) = delete;
  fileLock& operator=(const fileLock&) = delete;

 private:
  explicit fileLock(int fd) : fd_(fd) {}
  const int fd_;
};

}  // namespace zorvin
