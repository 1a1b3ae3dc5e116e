// The path and query of a request target, kept both decoded and as escaped on
// the wire, the way a single-upstream reverse proxy rewrites them.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace zorvin {

struct requestURL {
  // The decoded path: routing looks at this one.
  std::string path;
  // The escaped path as received when it is not the standard escaping of
  // `path` (an escaped slash, say); empty otherwise.
  std::string rawPath;
  // The query after "?", as received.
  std::string rawQuery;
  // The target ended in a bare "?".
  bool forceQuery = false;
};

// Splits an origin-form ("/a%2Fb?x=1"), absolute-form or "*" target. Errors:
// "invalid request target", "invalid URL escape %q".
Result<requestURL> parseRequestTarget(std::string_view target);

// Percent-decodes a path ("+" stays "+"); "invalid URL escape %q".
Result<std::string> unescapePath(std::string_view escaped);

// The standard escaping of a path: every byte but letters, digits, "-._~",
// "$&+,/:;=@" as %XX.
std::string escapePath(std::string_view path);

// The path to send: `rawPath` when it is a valid escaping of `path`, else the
// standard escaping of `path`.
std::string escapedPath(const requestURL& url);

// The request target for an upstream whose own base path is `basePath`: the
// two paths joined with exactly one "/" between them, escaped as above,
// followed by the query as it came.
std::string upstreamTarget(std::string_view basePath, const requestURL& url);

}  // namespace zorvin
