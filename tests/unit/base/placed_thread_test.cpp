#include "base/placed_thread.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <vector>

namespace zorvin {
namespace {

cpu_set_t ownMask() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  EXPECT_EQ(::sched_getaffinity(0, sizeof mask, &mask), 0);
  return mask;
}

std::vector<int> processorsOf(const cpu_set_t& mask) {
  std::vector<int> processors;
  for (int processor = 0; processor < CPU_SETSIZE; ++processor) {
    if (CPU_ISSET(processor, &mask)) processors.push_back(processor);
  }
  return processors;
}

// Narrows the test thread to some of its processors while it lives.
class narrowedCaller {
 public:
  explicit narrowedCaller(const std::vector<int>& processors) : before_(ownMask()) {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    for (int processor : processors) CPU_SET(processor, &mask);
    EXPECT_EQ(::sched_setaffinity(0, sizeof mask, &mask), 0);
  }
  ~narrowedCaller() { ::sched_setaffinity(0, sizeof before_, &before_); }

 private:
  cpu_set_t before_;
};

// The processors of the thread's mask, as seen by its work.
std::vector<int> processorsSeenBy(int startOn) {
  std::vector<int> seen;
  {
    placedThread thread(startOn, [&seen] { seen = processorsOf(ownMask()); });
  }  // joined here: `seen` is complete
  return seen;
}

// Started on any processor, one the caller may not use, or none named, the
// thread's work runs with the caller's processors: nothing stays pinned.
TEST(PlacedThread, WorkRunsWithTheCallersProcessorsWhereverItStarted) {
  const std::vector<int> all = processorsOf(ownMask());
  std::vector<int> startOn = processorsInTurn();
  startOn.insert(startOn.end(), {-1, CPU_SETSIZE});
  for (int processor : startOn) {
    EXPECT_EQ(processorsSeenBy(processor), all) << "started on " << processor;
  }
  if (all.size() < 2) return;
  const int own = ::sched_getcpu();
  narrowedCaller narrowed({own});
  const int other = own == all.front() ? all.back() : all.front();
  EXPECT_EQ(processorsSeenBy(other), std::vector<int>{own});
}

// The caller's processors, each once, in turn from the one after its own.
// Checked where the caller stayed on one processor throughout (it may move
// within its mask).
TEST(ProcessorsInTurn, EachOfTheCallersProcessorsOnceFromTheOneAfterItsOwn) {
  const std::vector<int> all = processorsOf(ownMask());
  for (int attempt = 0; attempt < 10; ++attempt) {
    const int before = ::sched_getcpu();
    const std::vector<int> inTurn = processorsInTurn();
    if (::sched_getcpu() != before) continue;
    std::vector<int> expected = all;
    auto own = std::find(expected.begin(), expected.end(), before);
    ASSERT_NE(own, expected.end());
    std::rotate(expected.begin(), own + 1, expected.end());
    EXPECT_EQ(inTurn, expected);
    return;
  }
  FAIL() << "the test thread moved between processors in every attempt";
}

}  // namespace
}  // namespace zorvin
