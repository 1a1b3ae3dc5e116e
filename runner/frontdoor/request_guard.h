// Which browsers may use the hub's own routes. A page of another site can
// make the browser on this computer send a form to 127.0.0.1, and a page
// whose name an attacker points at 127.0.0.1 (DNS rebinding) can even read
// the answers: the Host check keeps the hub's routes for the names of this
// computer, the cross-site check keeps the actions for the desk's own page.
// Pure functions, no I/O.
#pragma once

#include <string>
#include <string_view>

#include "base/host_name.h"
#include "frontdoor/routing.h"

namespace zorvin {

// The request headers the guard looks at; empty when absent.
struct browserFacts {
  std::string_view host;
  std::string_view origin;
  std::string_view fetchSite;  // Sec-Fetch-Site
  // The request asks to switch protocols (a WebSocket).
  bool upgrade = false;
  // The name the clinic gave the hub ("ZORVIN_HUB_HOST", without a port),
  // accepted beside the names of this computer; empty when none.
  std::string_view configuredHost;
};

enum class guardVerdict {
  allowed,
  misdirected,  // 421: the Host names another computer
  crossSite,    // 403: sent from a page of another site
};

// Every route is Host-checked, the proxied ones too: a rebinding page could
// otherwise read the clinic's API under its own name. The actions that
// change state, and protocol upgrades, are kept for this hub's own pages as
// well. The host name is asked for only when the Host is neither an IP
// literal nor "localhost".
guardVerdict guardRequest(routeAction action, const browserFacts& facts,
                          std::string (*hostName)() = localHostName);

// Whether a Host header ("name" or "name:port") names this computer: an IP
// literal ("[...]" for IPv6), "localhost", the host name or its ".local"
// name, in any letter case. An absent Host passes: no browser sends one.
bool hostNamesThisComputer(std::string_view host, std::string (*hostName)());

// Whether a browser sent the request from a page of another site: an Origin
// other than "http://" followed by the Host, or Sec-Fetch-Site "cross-site"
// or "same-site". Requests without these headers (scripts, the launcher)
// are not.
bool crossSiteRequest(const browserFacts& facts);

// The answers' texts.
inline constexpr std::string_view MISDIRECTED_MESSAGE = "misdirected request";
inline constexpr std::string_view CROSS_SITE_MESSAGE = "cross-site request refused";

}  // namespace zorvin
