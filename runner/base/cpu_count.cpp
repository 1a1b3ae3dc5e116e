#include "base/cpu_count.h"

#include <algorithm>
#include <thread>

#include "base/processor_place.h"

namespace zorvin {

int usableProcessors() {
  const auto allowed = static_cast<int>(currentPlace().allowed.size());
  if (allowed > 0) return allowed;
  // macOS has no affinity mask.
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

}  // namespace zorvin
