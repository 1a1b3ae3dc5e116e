#include "base/cpu_count.h"

#ifndef __APPLE__
#include <sched.h>
#endif

#include <algorithm>
#include <thread>

namespace zorvin {

int usableProcessors() {
#ifndef __APPLE__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
  // macOS has no affinity mask.
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

}  // namespace zorvin
