/*
 * Checks that ports read from the environment are range-checked and fall back one by one.
 */
#include "core/settings.h"

#include <gtest/gtest.h>

#include "support/env_guard.h"

namespace zorvin {
namespace {

TEST(ReadPorts, EachPortWithinOneTo65535ElseItsDefault) {
  testing::EnvGuard env;
  // The last value is 2^32 + 8081: cut to 32 bits it would pass as 8081, so getting 8080 proves
  // the check precedes any narrowing.
  struct Case {
    const char* value;
    int expected;
  } cases[] = {{"1", 1},        {"65535", 65535}, {"8123", 8123}, {"0", 8080},
               {"65536", 8080}, {"-1", 8080},     {"", 8080},     {"4294975377", 8080}};
  for (const auto& c : cases) {
    env.set("ZORVIN_HUB_PORT", c.value);
    EXPECT_EQ(readPorts().hub, c.expected) << c.value;
  }
  env.unset("ZORVIN_HUB_PORT");
  // One port set alone must leave the others at their defaults.
  env.set("ZORVIN_PG_PORT", "6000");
  env.unset("ZORVIN_API_PORT");
  env.unset("ZORVIN_WEB_PORT");
  env.unset("ZORVIN_REST_PORT");
  hubPorts ports = readPorts();
  EXPECT_EQ(ports.hub, 8080);
  EXPECT_EQ(ports.pg, 6000);
  EXPECT_EQ(ports.api, 8210);
  EXPECT_EQ(ports.web, 3219);
  EXPECT_EQ(ports.rest, 3211);
}

}  // namespace
}  // namespace zorvin
