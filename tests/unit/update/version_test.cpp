/*
 * Checks how version strings are split into numbers and how two of them are ordered or matched,
 * using tables of inputs and direct checks. Parsing underlies the rest: text that yields no list,
 * or an empty one, is never newer and never the same as anything here. Missing trailing numbers
 * count as 0 in both comparisons.
 */
#include "update/version.h"

#include <gtest/gtest.h>

namespace zorvin {
namespace {

using parts = std::vector<int64_t>;

TEST(VersionParts, ReadsNumbersBetweenDotsAndHyphens) {
  struct testCase {
    const char* text;
    std::optional<parts> want;
  };
  // An empty list and nullopt are different results: text with only separators or spaces gives an
  // empty list, while a bad character or a number above INT64_MAX gives nullopt. Outer whitespace
  // is dropped, but the space inside "2026. 12" is an error.
  const testCase cases[] = {
      {"2026.11.30.1", parts{2026, 11, 30, 1}},
      {"2026.12.1-2", parts{2026, 12, 1, 2}},
      {"  2026.12\t\n", parts{2026, 12}},
      {"..2026--12.", parts{2026, 12}},
      {"+2026.+1", parts{2026, 1}},
      {"007.0", parts{7, 0}},
      {"9223372036854775807", parts{INT64_MAX}},
      {"", parts{}},
      {"   ", parts{}},
      {".-.", parts{}},
      {"1.0-beta", std::nullopt},
      {"v2026.12", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"2026.+", std::nullopt},
      {"2026.++1", std::nullopt},
      {"2026.1_0", std::nullopt},
      {"2026. 12", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(versionParts(c.text), c.want) << c.text;
  }
}

TEST(NewerVersion, ComparesNumberByNumber) {
  struct testCase {
    const char* a;
    const char* b;
    bool newer;
  };
  // The first differing number decides: 2026.12 beats 2026.11.30.1 because 12 > 11, despite having
  // fewer parts. 10.0 beats 9.99, which comparing as text would get wrong.
  const testCase cases[] = {
      {"2026.12", "2026.11.30.1", true},
      {"2026.11.30.1.0", "2026.11.30.1", false},
      {"2026.11.30.1", "2026.11.30.1", false},
      {"2026.11.30", "2026.11.30.1", false},
      {"2026.11.30.2", "2026.11.30.1", true},
      {"2026.11.30.1.1", "2026.11.30.1", true},
      {"2026.12.1", "2026.12.1.0", false},
      {"2026.12.1.0", "2026.12.1", false},
      {"2026.11.30.1", "2026.12", false},
      {"10.0", "9.99", true},
      // a has no parts, or an empty list: never newer.
      {"1.0-beta", "0.1", false},
      {"", "0.1", false},
      {"v2027", "2026", false},
      // b has no parts: a is newer unless all its numbers are 0.
      {"0.0.1", "1.0-beta", true},
      {"0.0", "1.0-beta", false},
      {"1", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(newerVersion(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  }
}

TEST(SameVersion, NeedsTwoVersionsWithNoDifference) {
  EXPECT_TRUE(sameVersion("2026.12", "2026.12.0"));
  EXPECT_TRUE(sameVersion(" 2026.12.1 ", "2026-12-1"));
  EXPECT_FALSE(sameVersion("2026.12", "2026.12.1"));
  EXPECT_FALSE(sameVersion("2026.12.1", "2026.12"));
  EXPECT_FALSE(sameVersion("1.0-beta", "1.0-beta"));
  EXPECT_FALSE(sameVersion("", ""));
  // Neither of these is newer than the other, yet they are not the same, so sameVersion must also
  // require numbers on both sides.
  EXPECT_FALSE(sameVersion("", "0"));
}

}  // namespace
}  // namespace zorvin
