#include "frontdoor/network.h"

#include <gtest/gtest.h>

namespace zorvin {
namespace {

using bytes = std::vector<std::uint8_t>;

const bytes LOOPBACK4{127, 0, 0, 1};
const bytes LAN{192, 168, 1, 20};
const bytes LINK_LOCAL{169, 254, 3, 4};
const bytes MAPPED{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3};
const bytes IPV6{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

netInterface up(std::vector<bytes> addresses) {
  return {.up = true, .loopback = false, .addresses = std::move(addresses)};
}

TEST(LanAddress, Choice) {
  netInterface loopback{.up = true, .loopback = true, .addresses = {LAN}};
  netInterface down{.up = false, .loopback = false, .addresses = {LAN}};
  struct choiceCase {
    const char* name;
    std::vector<netInterface> interfaces;
    std::optional<std::string> chosen;
  };
  const choiceCase cases[] = {
      {"nothing", {}, std::nullopt},
      {"IPv6 only", {loopback, up({IPV6})}, std::nullopt},
      {"first listed wins, link-local too", {up({LINK_LOCAL}), up({LAN})}, "169.254.3.4"},
      {"down interface skipped", {down, up({LINK_LOCAL})}, "169.254.3.4"},
      {"loopback interface skipped", {loopback, up({IPV6, LAN})}, "192.168.1.20"},
      {"127.x on another interface skipped", {up({LOOPBACK4, LAN})}, "192.168.1.20"},
      {"IPv4-mapped form counts", {up({IPV6, MAPPED})}, "10.1.2.3"},
  };
  for (const auto& c : cases) EXPECT_EQ(chooseLANAddress(c.interfaces), c.chosen) << c.name;
}

}  // namespace
}  // namespace zorvin
