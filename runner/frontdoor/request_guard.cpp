/*
 * Judges a request from its headers and this computer's name, in two stages. The Host value is
 * split from its port and matched against address literals, localhost, the computer's own name and
 * then the configured name; without a match the request is misdirected, whatever its action. Only
 * after that are state-changing actions and upgrades tested for a cross-site sender, so a request
 * failing both tests is reported as misdirected.
 */
#include "frontdoor/request_guard.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <optional>

#include "base/text.h"

namespace zorvin {
namespace {

constexpr std::string_view LOCAL_SUFFIX = ".local";
constexpr std::size_t PORT_DIGITS_MAX = 5;

bool allDigits(std::string_view text) {
  return !text.empty() && text.size() <= PORT_DIGITS_MAX &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool parsesAs(int family, std::string_view text) {
  // inet_pton reads a C string and would stop at an embedded zero byte, accepting an address with
  // other text behind it.
  if (text.find('\0') != std::string_view::npos) return false;
  std::array<unsigned char, sizeof(in6_addr)> bytes{};
  return inet_pton(family, std::string(text).c_str(), bytes.data()) == 1;
}

// The name of a Host header without its port; none when it is not
// "name[:port]" or "[IPv6][:port]". An IPv6 literal keeps its brackets.
std::optional<std::string_view> hostWithoutPort(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    name = host.substr(0, close + 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    // An IPv6 literal without brackets fails below: "::1" leaves an empty name, "fe80::1" the port
    // ":1".
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
  }
  // The sizes differ exactly when a colon follows the name, so "desk" passes without a port while
  // "desk:" is refused.
  if (host.size() != name.size() && !allDigits(port)) return std::nullopt;
  if (name.empty()) return std::nullopt;
  return name;
}

std::string_view withoutLocalSuffix(std::string_view name) {
  // The strict comparison leaves a bare ".local" whole, so a non-empty name never becomes empty.
  if (name.size() > LOCAL_SUFFIX.size() &&
      equalFold(name.substr(name.size() - LOCAL_SUFFIX.size()), LOCAL_SUFFIX)) {
    name.remove_suffix(LOCAL_SUFFIX.size());
  }
  return name;
}

bool namesConfiguredHost(const browserFacts& facts) {
  if (facts.configuredHost.empty()) return false;
  auto name = hostWithoutPort(facts.host);
  return name && equalFold(*name, facts.configuredHost);
}

bool changesState(routeAction action) {
  return action == routeAction::retry || action == routeAction::stop ||
         action == routeAction::update || action == routeAction::backUpNow ||
         action == routeAction::restore;
}

}  // namespace

bool hostNamesThisComputer(std::string_view host, std::string (*hostName)()) {
  if (host.empty()) return true;
  auto name = hostWithoutPort(host);
  if (!name) return false;
  // A bracketed name holds both brackets by now, so the subtraction cannot wrap.
  if (name->starts_with('[')) return parsesAs(AF_INET6, name->substr(1, name->size() - 2));
  if (parsesAs(AF_INET, *name) || equalFold(*name, "localhost")) return true;
  // `own` is a view into this string, which must outlive it.
  std::string named = hostName();
  std::string_view own = withoutLocalSuffix(named);
  return !own.empty() && equalFold(withoutLocalSuffix(*name), own);
}

bool crossSiteRequest(const browserFacts& facts) {
  if (equalFold(facts.fetchSite, "cross-site") || equalFold(facts.fetchSite, "same-site")) {
    return true;
  }
  if (facts.origin.empty()) return false;
  constexpr std::string_view SCHEME = "http://";
  return !(facts.origin.starts_with(SCHEME) &&
           equalFold(facts.origin.substr(SCHEME.size()), facts.host));
}

guardVerdict guardRequest(routeAction action, const browserFacts& facts,
                          std::string (*hostName)()) {
  if (!hostNamesThisComputer(facts.host, hostName) && !namesConfiguredHost(facts)) {
    return guardVerdict::misdirected;
  }
  // A WebSocket is not bound by the browser's same-origin rule: only the
  // Origin it sends tells the hub which page opened it.
  if ((changesState(action) || facts.upgrade) && crossSiteRequest(facts)) {
    return guardVerdict::crossSite;
  }
  return guardVerdict::allowed;
}

}  // namespace zorvin
