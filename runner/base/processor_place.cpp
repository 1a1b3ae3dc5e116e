/*
 * Lets a helper thread hop off its maker's processor by shrinking its affinity mask and restoring
 * it; the maker's place has to be taken in the maker itself.
 */
#include "base/processor_place.h"

#ifndef __APPLE__
#include <sched.h>
#endif

namespace zorvin {
namespace {

#ifndef __APPLE__
cpu_set_t maskOf(const std::vector<int>& processors) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  for (int processor : processors) CPU_SET(processor, &mask);
  return mask;
}
#endif

}  // namespace

processorPlace currentPlace() {
  processorPlace place;
#ifndef __APPLE__
  place.processor = ::sched_getcpu();
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof mask, &mask) != 0) return place;
  for (int processor = 0; processor < CPU_SETSIZE; ++processor) {
    if (CPU_ISSET(processor, &mask)) place.allowed.push_back(processor);
  }
#endif
  return place;
}

void leaveMakersProcessor([[maybe_unused]] const processorPlace& maker) {
#ifndef __APPLE__
  // A negative processor means the system did not tell, so there is nothing to move away from.
  if (maker.processor < 0 || ::sched_getcpu() != maker.processor) return;
  std::vector<int> others = maker.allowed;
  std::erase(others, maker.processor);
  // A failed mask read in currentPlace leaves the allowed list empty, so it ends here too.
  if (others.empty()) return;
  // Narrowing the mask moves the thread now; widening it again leaves it
  // where it is.
  const cpu_set_t away = maskOf(others);
  if (::sched_setaffinity(0, sizeof away, &away) != 0) return;
  const cpu_set_t all = maskOf(maker.allowed);
  ::sched_setaffinity(0, sizeof all, &all);
#endif
}

}  // namespace zorvin
