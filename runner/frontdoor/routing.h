// The front door's routing table: which answer or which upstream a request
// gets, by its path, method and origin. Pure functions, no I/O.
#pragma once

#include <string>
#include <string_view>

#include "http/request_url.h"

namespace zorvin {

enum class routeAction {
  redirectToLogin,  // 302 to "/login"
  deskPage,
  deskStatus,
  deskAsset,
  retry,  // this computer only
  stop,   // this computer only
  update,
  backups,     // the backups' document; the list only for this computer
  backUpNow,   // this computer only
  restore,     // this computer only
  hiddenDocs,  // 404
  rest,        // PostgREST, this computer only
  api,
  web,
};

// The first of the rows that matches the decoded path, the exact
// method and the first "Accept" header value.
routeAction routeRequest(std::string_view method, std::string_view path, std::string_view accept);

// Whether the action is kept for callers on this computer.
bool localOnly(routeAction action);

// The 403 message for a caller from another computer.
std::string_view refusalMessage(routeAction action);

// Rewrites the URL for the upstream of a proxied action: "/rest/v1" and "/api"
// lose their prefix ("/" when nothing is left); the escaped path of "/api/"
// loses it too, that of "/rest/v1" is left as it was.
void rewriteForUpstream(routeAction action, requestURL& url);

// Whether a remote address ("host:port", an IPv6 host in brackets) is a
// loopback address of this computer. Anything that does not split or parse
// is not.
bool isLocalCaller(std::string_view remoteAddress);

// The host of a remote address as X-Forwarded-For carries it (no brackets);
// the whole text when it does not split.
std::string remoteHost(std::string_view remoteAddress);

}  // namespace zorvin
