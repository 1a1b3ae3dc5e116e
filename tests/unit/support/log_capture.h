// Sends the process log to a file of its own while the capture lives.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "base/log.h"
#include "support/temp_tree.h"

namespace zorvin::testing {

class LogCapture {
 public:
  LogCapture() : path_(tree_.file("log")) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    setLogSink(fd_);
  }
  ~LogCapture() {
    setLogSink(STDERR_FILENO);
    ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line logged so far.
  std::string text() const { return readFile(path_); }

 private:
  TempTree tree_;
  std::string path_;
  int fd_ = -1;
};

}  // namespace zorvin::testing
