/*
 * Sorts each request into a routeAction by trying path rows in a fixed order, the first match
 * winning and the web upstream taking what is left. The action then drives the other functions:
 * localOnly tells whether the caller must pass isLocalCaller, and rewriteForUpstream strips the
 * prefix that routeRequest matched. A caller's origin is judged from the text of its peer address,
 * cut by splitHost and parsed as a numeric address, with no name lookup.
 */
#include "frontdoor/routing.h"

#include <arpa/inet.h>

#include <cstring>
#include <optional>

namespace zorvin {
namespace {

constexpr std::string_view REST_PREFIX = "/rest/v1";
constexpr std::string_view API_PREFIX = "/api";

// Splits "host:port" and "[host]:port" the way the server writes a peer
// address; none for a text without a port or with stray colons.
std::optional<std::string_view> splitHost(std::string_view address) {
  // The last colon sets off the port, since an IPv6 host has colons of its own: "[::1]" without a
  // port is cut to "[:" and fails the bracket test below.
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return std::nullopt;
    host = host.substr(1, host.size() - 2);
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    return host;
  }
  if (host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  return host;
}

bool isLoopback(std::string_view host) {
  // The address reader would stop at a NUL and judge only the text before it.
  if (host.find('\0') != std::string_view::npos) return false;
  std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool isDesk(std::string_view path, std::string_view method, std::string_view exact) {
  return path == exact && method == "POST";
}

}  // namespace

routeAction routeRequest(std::string_view method, std::string_view path, std::string_view accept) {
  if (path == "/" && (method == "GET" || method == "HEAD")) {
    bool wantsOther = !accept.empty() && accept.find("text/html") == std::string_view::npos;
    return wantsOther ? routeAction::web : routeAction::redirectToLogin;
  }
  if (path == "/desk") return routeAction::deskPage;
  if (path == "/desk/status") return routeAction::deskStatus;
  if (path.starts_with("/desk/assets/")) return routeAction::deskAsset;
  // Another method on these paths falls through to the last row, so GET "/desk/retry" goes to the
  // web upstream.
  if (isDesk(path, method, "/desk/retry")) return routeAction::retry;
  if (isDesk(path, method, "/desk/stop")) return routeAction::stop;
  if (isDesk(path, method, "/desk/update")) return routeAction::update;
  if (path == "/desk/backups" && method == "GET") return routeAction::backups;
  if (isDesk(path, method, "/desk/backup")) return routeAction::backUpNow;
  if (isDesk(path, method, "/desk/restore")) return routeAction::restore;
  if (path == "/docs" || path.starts_with("/docs/") || path == "/openapi.json" ||
      path == "/redoc") {
    return routeAction::hiddenDocs;
  }
  if (path.starts_with(REST_PREFIX)) return routeAction::rest;
  // Only longer names such as "/docsearch" reach the "/docs" test here, as the row above has taken
  // "/docs" and "/docs/".
  if (path.starts_with("/auth/v1") || path.starts_with("/storage/v1") || path == "/health" ||
      path.starts_with("/docs")) {
    return routeAction::api;
  }
  if (path == API_PREFIX || path.starts_with("/api/")) return routeAction::api;
  return routeAction::web;
}

bool localOnly(routeAction action) {
  return action == routeAction::retry || action == routeAction::stop ||
         action == routeAction::rest || action == routeAction::backUpNow ||
         action == routeAction::restore;
}

std::string_view refusalMessage(routeAction action) {
  return action == routeAction::rest ? "the database API is only reachable from this computer"
                                     : "forbidden";
}

void rewriteForUpstream(routeAction action, requestURL& url) {
  if (action == routeAction::rest) {
    // Erases by length without looking, which relies on routeRequest having matched the prefix.
    url.path.erase(0, REST_PREFIX.size());
    if (url.path.empty()) url.path = "/";
  } else if (action == routeAction::api && url.path == API_PREFIX) {
    url.path = "/";
  } else if (action == routeAction::api && url.path.starts_with("/api/")) {
    url.path.erase(0, API_PREFIX.size());
    // The raw path may spell the prefix with escapes, as "/%61pi/x" does for "/api/x", so it is
    // tested on its own before the cut.
    if (url.rawPath.starts_with(API_PREFIX)) url.rawPath.erase(0, API_PREFIX.size());
  }
}

bool isLocalCaller(std::string_view remoteAddress) {
  auto host = splitHost(remoteAddress);
  return host && isLoopback(*host);
}

std::string remoteHost(std::string_view remoteAddress) {
  return std::string(splitHost(remoteAddress).value_or(remoteAddress));
}

}  // namespace zorvin
