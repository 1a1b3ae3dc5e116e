#include "base/placed_thread.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <vector>

namespace zorvin {
namespace {

std::vector<int> ownProcessors() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  EXPECT_EQ(::sched_getaffinity(0, sizeof mask, &mask), 0);
  std::vector<int> processors;
  for (int processor = 0; processor < CPU_SETSIZE; ++processor) {
    if (CPU_ISSET(processor, &mask)) processors.push_back(processor);
  }
  return processors;
}

// Narrows the test thread to some of its processors while it lives.
class narrowedCaller {
 public:
  explicit narrowedCaller(const std::vector<int>& processors) {
    CPU_ZERO(&before_);
    ::sched_getaffinity(0, sizeof before_, &before_);
    cpu_set_t mask;
    CPU_ZERO(&mask);
    for (int processor : processors) CPU_SET(processor, &mask);
    EXPECT_EQ(::sched_setaffinity(0, sizeof mask, &mask), 0);
  }
  ~narrowedCaller() { ::sched_setaffinity(0, sizeof before_, &before_); }

 private:
  cpu_set_t before_;
};

// What a placed thread's work sees: its processor and its mask.
struct seenByWork {
  int processor = -1;
  std::vector<int> allowed;
};

seenByWork startAndJoin() {
  seenByWork seen;
  {
    placedThread thread([&seen] {
      seen.processor = ::sched_getcpu();
      seen.allowed = ownProcessors();
    });
  }  // joined here: `seen` is complete
  return seen;
}

// Whatever the caller may use (all its processors, two, one), the work runs
// with exactly the caller's processors allowed: nothing stays pinned.
TEST(PlacedThread, WorkRunsWithTheCallersProcessors) {
  const std::vector<int> all = ownProcessors();
  std::vector<std::vector<int>> masks = {all, {all.front()}};
  if (all.size() >= 2) masks.push_back({all.front(), all.back()});
  for (const std::vector<int>& mask : masks) {
    narrowedCaller narrowed(mask);
    const seenByWork seen = startAndJoin();
    EXPECT_EQ(seen.allowed, mask);
    EXPECT_NE(std::find(mask.begin(), mask.end(), seen.processor), mask.end());
  }
}

// With two processors, a thread starts on the one its maker does not run on.
// Checked where the maker stayed on one processor throughout.
TEST(PlacedThread, StartsAwayFromTheMakersProcessor) {
  const std::vector<int> all = ownProcessors();
  if (all.size() < 2) GTEST_SKIP() << "needs two processors";
  narrowedCaller narrowed({all.front(), all.back()});
  for (int attempt = 0; attempt < 10; ++attempt) {
    const int maker = ::sched_getcpu();
    int first = -1;
    {
      placedThread thread([&first] { first = ::sched_getcpu(); });
    }
    if (::sched_getcpu() != maker) continue;
    EXPECT_NE(first, maker);
    return;
  }
  FAIL() << "the test thread moved between processors in every attempt";
}

}  // namespace
}  // namespace zorvin
