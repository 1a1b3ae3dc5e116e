// A log file that never grows past its limit: when a write would take it over,
// the file becomes "<name>.1" (an older "<name>.1" becomes "<name>.2", and so
// on up to the number of old files kept, the oldest removed) and a new one is
// begun. Opening one keeps the file of the previous run as "<name>.1".
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zorvin {

struct logLimits {
  size_t fileBytes;  // the most one file holds
  int oldFiles;      // how many earlier files are kept beside it
};

// The name of the n-th old file of a log: "<path>.<n>".
std::string oldLogName(const std::string& path, int n);

// Moves the log to "<path>.1" and each older one a number up, the last
// removed; nothing happens to a log that is missing or empty. Errors:
// "rename %s: <reason>".
Status shiftLogFiles(const std::string& path, int oldFiles);

class rotatingLog {
 public:
  // Shifts the previous run's file and opens a new, empty one with `mode`.
  // Error: "open %s: <reason>" or shiftLogFiles's.
  static Result<std::unique_ptr<rotatingLog>> open(const std::string& path, logLimits limits,
                                                   mode_t mode);
  ~rotatingLog();
  rotatingLog(const rotatingLog&) = delete;
  rotatingLog& operator=(const rotatingLog&) = delete;

  // Appends the bytes, first starting a new file when they would take this
  // one over its limit; bytes longer than the limit keep only their end. A
  // failed write (a full disk) loses the bytes and never stops the caller.
  void write(std::string_view bytes);

  const std::string& path() const { return path_; }

 private:
  rotatingLog(std::string path, logLimits limits, mode_t mode, int fd);
  void rotate();

  const std::string path_;
  const logLimits limits_;
  const mode_t mode_;
  std::mutex mutex_;
  int fd_;
  size_t size_ = 0;
};

}  // namespace zorvin
