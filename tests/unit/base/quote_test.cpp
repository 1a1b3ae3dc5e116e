/*
 * Checks that quotedText puts text in double quotes and escapes control characters, broken UTF-8
 * and invisible characters, leaving readable Arabic as it is.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

namespace zorvin {
namespace {

TEST(QuoteTest, EscapesLikePercentQ) {
  struct Case {
    // A std::string carries its length, so a case can hold a NUL byte.
    std::string in;
    const char* out;
  } cases[] = {
      {"", R"("")"},
      {"RUN", R"("RUN")"},
      {"--run", R"("--run")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\tb\nc\r\a\b\f\v", R"("a\tb\nc\r\a\b\f\v")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {std::string("nul\0", 4), R"("nul\x00")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xe2\x80", R"("\xe2\x80")"},  // a cut UTF-8 sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},  // an overlong encoding
      {"تشغيل é", R"("تشغيل é")"},
      {"\u2028\u00a0\ufeff", R"("\u2028\u00a0\ufeff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quotedText(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace zorvin
