#include "base/file_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace zorvin {
namespace {

Error systemError(const char* call) {
  return makeError(std::string(call) + ": " + std::strerror(errno));
}

// The highest soft limit the system takes: macOS refuses one above OPEN_MAX
// even when the hard limit is unlimited.
rlim_t softCeiling(rlim_t hard) {
#ifdef __APPLE__
  return std::min<rlim_t>(hard, OPEN_MAX);
#else
  return hard;
#endif
}

}  // namespace

Result<std::uint64_t> raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return systemError("getrlimit");
  rlim_t wanted = softCeiling(limit.rlim_max);
  if (limit.rlim_cur >= wanted) return static_cast<std::uint64_t>(limit.rlim_cur);
  limit.rlim_cur = wanted;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return systemError("setrlimit");
  return static_cast<std::uint64_t>(wanted);
}

}  // namespace zorvin
