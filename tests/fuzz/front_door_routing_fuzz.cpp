// libFuzzer target: the front door's choices over arbitrary requests: the
// target split and decoded, the route by method, path and Accept, the rewrite
// for the upstream, and the local-caller test of the remote address. Input:
// method, target, Accept value, remote address.
#include <cstdint>
#include <string>
#include <string_view>

#include "frontdoor/routing.h"
#include "fuzz_input.h"
#include "http/request_url.h"

namespace {

using zorvin::fuzz::require;

// What an upstream reads as the path of the target, the part before "?"
// decoded: the base path, then the routed path. An escaped slash at the start
// of the routed path is joined as it came, after a slash of its own.
void requireTargetPath(const std::string& target, const std::string& base,
                       const std::string& tail) {
  std::string_view path = std::string_view(target).substr(0, target.find('?'));
  for (char c : path) {
    require(static_cast<unsigned char>(c) > 0x20 && c != 0x7f && c != '#',
            "the upstream path has no space, control byte or fragment");
  }
  auto decoded = zorvin::unescapePath(path);
  require(static_cast<bool>(decoded), "the upstream path decodes");
  require(decoded->starts_with(base + "/") && decoded->ends_with(tail),
          "the upstream path is the base path, then the routed one");
}

void requireUpstream(const zorvin::requestURL& url) {
  auto decoded = zorvin::unescapePath(zorvin::escapedPath(url));
  require(static_cast<bool>(decoded) && (url.path == "*" || *decoded == url.path),
          "the escaped path decodes to the path");
  std::string tail = url.path.starts_with('/') ? url.path.substr(1) : url.path;
  requireTargetPath(zorvin::upstreamTarget("/base", url), "/base", tail);
  requireTargetPath(zorvin::upstreamTarget("", url), "", tail);
}

void remote(const std::string& address) {
  bool local = zorvin::isLocalCaller(address);
  std::string host = zorvin::remoteHost(address);
  if (!local) return;
  require(host.find('\0') == std::string::npos, "a local caller's host has no NUL");
  require(host.find_first_of("[]") == std::string::npos, "a local host has no brackets");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto texts = zorvin::fuzz::takeTexts(data, size, 4);
  remote(texts[3]);
  auto url = zorvin::parseRequestTarget(texts[1]);
  if (!url) {
    require(!url.error().text.empty(), "a refused target says why");
    return 0;
  }
  requireUpstream(*url);
  zorvin::routeAction action = zorvin::routeRequest(texts[0], url->path, texts[2]);
  if (zorvin::localOnly(action)) {
    require(!zorvin::refusalMessage(action).empty(), "a refusal has a message");
  }
  std::string routed = url->path;
  zorvin::rewriteForUpstream(action, *url);
  requireUpstream(*url);
  if (action == zorvin::routeAction::rest || action == zorvin::routeAction::api) {
    require(routed.ends_with(url->path == "/" ? "" : url->path), "the prefix alone is removed");
  }
  return 0;
}
