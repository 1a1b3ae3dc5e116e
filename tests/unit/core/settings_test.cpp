/*
 * Checks that an integer setting from the environment counts only when its whole text is a decimal
 * number, and that the fallback, 8080 here, is returned otherwise.
 */
#include "core/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace zorvin {
namespace {

TEST(EnvIntTest, OnlyPlainDecimalIntegers) {
  struct Case {
    const char* value;  // null: unset
    // No port range is applied: -1 and 99999 come back as they are.
    int expected;
  } cases[] = {{nullptr, 8080}, {"", 8080},       {"abc", 8080}, {" 9000", 8080},
               {"9000 ", 8080}, {"9000", 9000},   {"-1", -1},    {"+81", 81},
               {"0x10", 8080},  {"99999", 99999}, {"1.5", 8080}, {"+", 8080}};
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("ZORVIN_TEST_PORT", c.value, 1);
    } else {
      ::unsetenv("ZORVIN_TEST_PORT");
    }
    EXPECT_EQ(envInt("ZORVIN_TEST_PORT", 8080), c.expected) << (c.value ? c.value : "unset");
  }
}

}  // namespace
}  // namespace zorvin
