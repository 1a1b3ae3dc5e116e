// The clinic's view of the hub on the local network: the address other
// computers use, the DNS service announcement, and the former clinic port.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorvin {

// The clinic's former local port, redirected to the hub port.
inline constexpr int CLINIC_PORT = 3210;

// One network interface as the system lists it.
struct netInterface {
  bool up = false;
  bool loopback = false;
  // Its IP addresses in the order given, each 4 or 16 bytes.
  std::vector<std::vector<std::uint8_t>> addresses;
};

// The first IPv4 address (also in IPv4-mapped IPv6 form) that is not
// 127.x.x.x, of the first up, non-loopback interface that has one, in
// dotted decimal; none when nothing qualifies.
std::optional<std::string> chooseLANAddress(const std::vector<netInterface>& interfaces);

// The interfaces of this computer in the system's order; empty when the list
// cannot be had.
std::vector<netInterface> systemInterfaces();

// "http://<address>:<port>" with the chosen address of this computer's
// interfaces, or "http://127.0.0.1:<port>" when none qualifies.
std::string lanURL(int hubPort);

// Announces the hub as "Zorvin" of type "_http._tcp" with "dns-sd" and tracks
// the announcer among the children; silent when it cannot start.
void advertise(int hubPort);

}  // namespace zorvin
