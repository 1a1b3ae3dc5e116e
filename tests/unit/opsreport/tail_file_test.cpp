#include "opsreport/tail_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>

#include "support/temp_tree.h"

namespace zorvin::opsreport {
namespace {

struct TailCase {
  const char* name;
  std::string content;
  int n;
  std::string tail;
};

class TailFileTest : public ::testing::TestWithParam<TailCase> {};

TEST_P(TailFileTest, GivesLastPieces) {
  zorvin::testing::TempTree tree;
  std::string path = tree.file("log", GetParam().content);
  EXPECT_EQ(TailFile(path, GetParam().n), GetParam().tail);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TailFileTest,
    ::testing::Values(TailCase{"LastLinesOfUnterminatedText", "a\nb\nc", 2, "b\nc"},
                      // A final newline is a last, empty piece.
                      TailCase{"FinalNewlineCountsAsPiece", "a\nb\nc\n", 2, "c\n"},
                      TailCase{"OnePieceAfterFinalNewline", "a\nb\n", 1, ""},
                      TailCase{"FewerPiecesThanN", "a\nb\n", 5, "a\nb\n"},
                      TailCase{"ExactlyNPieces", "a\nb\nc", 3, "a\nb\nc"},
                      TailCase{"LeadingNewline", "\nx", 2, "\nx"},
                      TailCase{"OnlyNewlines", "\n\n\n", 2, "\n"},
                      TailCase{"CarriageReturnsStay", "a\r\nb\r\nc\r\n", 2, "c\r\n"},
                      TailCase{"EmptyFile", "", 3, ""}, TailCase{"NOfZero", "a\nb", 0, ""},
                      TailCase{"NegativeN", "a\nb", -1, ""}),
    [](const auto& info) { return info.param.name; });

TEST(TailFile, UnreadablePathsGiveEmptyText) {
  zorvin::testing::TempTree tree;
  EXPECT_EQ(TailFile(tree.path("missing.log"), 80), "");
  EXPECT_EQ(TailFile(tree.dir("a-directory"), 80), "");
}

TEST(TailFile, KeepsTheEndOfALargeFile) {
  zorvin::testing::TempTree tree;
  std::string content;
  for (int i = 1; i <= 100000; ++i) content += "line " + std::to_string(i) + "\n";
  std::string path = tree.file("big.log", content);
  EXPECT_EQ(TailFile(path, 3), "line 99999\nline 100000\n");
}

TEST(TailFile, ReadsNoFurtherBackThanItsLimit) {
  zorvin::testing::TempTree tree;
  std::string last(TAIL_READ_LIMIT_BYTES + 10, 'x');
  last.replace(0, 5, "first");
  std::string path = tree.file("long-line.log", "earlier\n" + last);
  EXPECT_EQ(TailFile(path, 2), last.substr(last.size() - TAIL_READ_LIMIT_BYTES));
}

long peakResidentKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A gigabyte of log (sparse, so the test writes little) costs a report no
// more memory than a page of it.
TEST(TailFile, AGigabyteLogCostsNoMoreMemoryThanAPage) {
  zorvin::testing::TempTree tree;
  std::string path = tree.path("postgres.log");
  {
    std::ofstream log(path, std::ios::binary);
    log.seekp(std::streamoff(1) << 30);
    log << "\nLOG:  the newest line\n";
  }
  long before = peakResidentKiB();
  EXPECT_EQ(TailFile(path, 2), "LOG:  the newest line\n");
  EXPECT_LT(peakResidentKiB() - before, 2 * 1024) << "KiB of peak resident memory";
}

// Right after a rotation the newest lines are in the first old file; the
// second one is never read.
TEST(TailLog, ReachesIntoTheFirstOldFileWhenTheLogHoldsTooFewLines) {
  struct {
    const char* what;
    std::string current;  // none when missing
    bool currentExists;
    std::string old;
    int n;
    std::string tail;
  } cases[] = {
      {"enough lines in the log", "c\nd\ne\n", true, "a\nb\n", 3, "d\ne\n"},
      {"the rest from the old file", "d\n", true, "a\nb\nc\n", 3, "c\nd\n"},
      {"a log just begun, still empty", "", true, "a\nb\nc\n", 3, "b\nc\n"},
      {"the log renamed, not yet reopened", "", false, "a\nb\nc\n", 3, "b\nc\n"},
      {"no old file", "d\n", true, "", 3, "d\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zorvin::testing::TempTree tree;
    std::string path = tree.path("postgres.log");
    if (c.currentExists) tree.file("postgres.log", c.current);
    if (!c.old.empty()) tree.file("postgres.log.1", c.old);
    tree.file("postgres.log.2", "older\n");
    EXPECT_EQ(TailLog(path, c.n), c.tail);
  }
}

}  // namespace
}  // namespace zorvin::opsreport
