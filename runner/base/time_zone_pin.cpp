#include "base/time_zone_pin.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/settings_table.h"

namespace zorvin {
namespace {

#ifdef __GLIBC__
// glibc's own default: TZ unset reads this file (the colon: a file, not a rule).
constexpr const char* DEFAULT_ZONE_FILE = ":/etc/localtime";

// True only when the kernel says this process runs exactly one thread.
bool singleThreaded() {
  auto status = readFile("/proc/self/status");
  if (!status) return false;
  constexpr std::string_view label = "\nThreads:";
  size_t at = status->find(label);
  if (at == std::string::npos) return false;
  char* end = nullptr;
  long threads = std::strtol(status->c_str() + at + label.size(), &end, 10);
  return end != status->c_str() + at + label.size() && threads == 1;
}
#endif

}  // namespace

timeZonePin::timeZonePin() {
#ifdef __GLIBC__
  if (settingIsSet("TZ") || !singleThreaded()) return;
  active_ = ::setenv("TZ", DEFAULT_ZONE_FILE, 0) == 0;
#endif
}

timeZonePin::~timeZonePin() {
  if (active_) ::unsetenv("TZ");
}

}  // namespace zorvin
