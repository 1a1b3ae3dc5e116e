#include "base/processor_place.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <vector>

namespace zorvin {
namespace {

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

TEST(ProcessorPlace, NamesTheProcessorAndTheMask) {
  const std::vector<int> all = currentPlace().allowed;
  ASSERT_FALSE(all.empty());
  for (const std::vector<int>& mask : {std::vector<int>{all.back()}, all}) {
    narrowedCaller narrowed(mask);
    const processorPlace place = currentPlace();
    EXPECT_EQ(place.allowed, mask);
    if (mask.size() == 1) {
      EXPECT_EQ(place.processor, mask.front());
    }
  }
}

// A thread on the maker's processor moves to the other and may then use
// both; one elsewhere, or a maker with one processor, leaves it as it is.
TEST(ProcessorPlace, LeavingTheMakersProcessorMovesOnlyAThreadRunningThere) {
  const std::vector<int> all = currentPlace().allowed;
  if (all.size() < 2) GTEST_SKIP() << "needs two processors";
  const int a = all.front();
  const int b = all.back();
  struct leaveCase {
    processorPlace maker;
    int runsOn;
    std::vector<int> allowed;
  };
  const leaveCase cases[] = {
      {{.processor = a, .allowed = {a, b}}, b, {a, b}},
      {{.processor = b, .allowed = {a, b}}, a, {a}},
      {{.processor = a, .allowed = {a}}, a, {a}},
  };
  for (const leaveCase& c : cases) {
    narrowedCaller narrowed({a});  // runs on a from here
    leaveMakersProcessor(c.maker);
    EXPECT_EQ(::sched_getcpu(), c.runsOn) << "maker on " << c.maker.processor;
    EXPECT_EQ(currentPlace().allowed, c.allowed) << "maker on " << c.maker.processor;
  }
}

}  // namespace
}  // namespace zorvin
