/*
 * Checks that raiseOpenFileLimit lifts the soft limit on open files to the hard limit and returns
 * the value it reached.
 */
#include "base/file_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace zorvin {
namespace {

// Puts the process's limit back as it was when the test changed it.
class SavedFileLimit {
 public:
  SavedFileLimit() { ::getrlimit(RLIMIT_NOFILE, &original_); }
  ~SavedFileLimit() { ::setrlimit(RLIMIT_NOFILE, &original_); }
  const rlimit& original() const { return original_; }

 private:
  rlimit original_{};
};

rlimit currentFileLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit;
}

TEST(OpenFileLimit, SoftLimitRisesToTheHardLimit) {
  SavedFileLimit saved;
  // With a hard limit of 4096 the starts are 1024 and 4096; the second needs no raising.
  for (rlim_t soft : {saved.original().rlim_max / 4, saved.original().rlim_max}) {
    // The hard limit stays as it was, because an unprivileged process that lowers it cannot raise
    // it again.
    rlimit start{soft, saved.original().rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &start), 0);
    auto raised = raiseOpenFileLimit();
    ASSERT_TRUE(raised.ok()) << raised.error().text;
    EXPECT_EQ(currentFileLimit().rlim_cur, saved.original().rlim_max) << "from " << soft;
    EXPECT_EQ(*raised, saved.original().rlim_max);
  }
}

}  // namespace
}  // namespace zorvin
