/*
 * Splits a request target into a decoded path and its query, and builds the target for the
 * upstream from them. Parsing keeps the received escaping only where escaping the decoded path
 * anew would not reproduce it. Writing prefers that kept form, but first checks that it still
 * decodes to the path. The functions share no state, and malformed input comes back as an error
 * result.
 */
#include "http/request_url.h"

#include "base/hex.h"
#include "base/quote.h"

namespace zorvin {
namespace {

constexpr std::size_t ESCAPE_LENGTH = 3;  // "%XX"

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Relies on ASCII order, digits before capitals before small letters, and on `isHex` having
// accepted the character.
int hexValue(char c) {
  if (c <= '9') return c - '0';
  if (c <= 'F') return c - 'A' + 10;
  return c - 'a' + 10;
}

bool isAlphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether a byte of a path is written escaped.
bool escapedInPath(char c) {
  if (isAlphanumeric(c)) return false;
  return std::string_view("-_.~$&+,/:;=@").find(c) == std::string_view::npos;
}

// A path as received may also carry the other characters a browser leaves
// alone, and escapes that decode.
bool validEncodedPath(std::string_view path) {
  for (char c : path) {
    // A "%" passes here without a look at its digits; `escapedPath` finds a broken escape when it
    // decodes.
    if (std::string_view("!$&'()*+,;=:@[]%").find(c) != std::string_view::npos) continue;
    if (escapedInPath(c)) return false;
  }
  return true;
}

}  // namespace

Result<std::string> unescapePath(std::string_view escaped) {
  std::string path;
  path.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != '%') {
      path += escaped[i];
      continue;
    }
    // The length test comes first, so that a target ending in "%4" is refused rather than read
    // past its end.
    if (i + 2 >= escaped.size() || !isHex(escaped[i + 1]) || !isHex(escaped[i + 2])) {
      return makeError("invalid URL escape " +
                       quotedText(escaped.substr(i, std::min(ESCAPE_LENGTH, escaped.size() - i))));
    }
    // "%2F" gives 2 * 16 + 15 = 47, a slash.
    path += static_cast<char>(hexValue(escaped[i + 1]) * 16 + hexValue(escaped[i + 2]));
    i += 2;
  }
  return path;
}

std::string escapePath(std::string_view path) {
  return percentEncode(path,
                       [](unsigned char byte) { return !escapedInPath(static_cast<char>(byte)); });
}

Result<requestURL> parseRequestTarget(std::string_view target) {
  if (target == "*") return requestURL{.path = "*"};
  if (auto scheme = target.find("://");
      scheme != std::string_view::npos &&
      target.substr(0, scheme).find('/') == std::string_view::npos) {
    // Absolute form: the authority is the Host's business, not the path's.
    auto pathStart = target.find_first_of("/?", scheme + 3);
    target = pathStart == std::string_view::npos ? std::string_view("/") : target.substr(pathStart);
    if (target.front() == '?') return makeError("invalid request target");
  }
  if (target.empty() || target.front() != '/') return makeError("invalid request target");
  requestURL url;
  auto question = target.find('?');
  std::string_view escaped = target.substr(0, question);
  if (question != std::string_view::npos) {
    url.rawQuery = std::string(target.substr(question + 1));
    // "/a?" leaves an empty query, which this flag tells apart from "/a".
    url.forceQuery = url.rawQuery.empty();
  }
  auto path = unescapePath(escaped);
  if (!path) return path.error();
  url.path = std::move(*path);
  // "/a%2Fb" decodes to "/a/b", which escapes to itself, so the received form is kept; "/a%20b"
  // comes out the same again and needs no copy.
  if (escapePath(url.path) != escaped) url.rawPath = std::string(escaped);
  return url;
}

std::string escapedPath(const requestURL& url) {
  if (!url.rawPath.empty() && validEncodedPath(url.rawPath)) {
    auto decoded = unescapePath(url.rawPath);
    if (decoded && *decoded == url.path) return url.rawPath;
  }
  // `escapePath` would escape the asterisk.
  if (url.path == "*") return "*";
  return escapePath(url.path);
}

std::string upstreamTarget(std::string_view basePath, const requestURL& url) {
  // With no raw path the decoded paths are joined and escaped; otherwise the
  // escaped forms are joined, so that an escaped slash survives.
  bool raw = !url.rawPath.empty();
  std::string base = raw ? escapePath(basePath) : std::string(basePath);
  std::string path = raw ? escapedPath(url) : url.path;
  bool baseSlash = base.ends_with('/');
  bool pathSlash = path.starts_with('/');
  std::string joined = base;
  if (baseSlash && pathSlash) {
    joined += path.substr(1);
  } else if (!baseSlash && !pathSlash) {
    joined += "/" + path;
  } else {
    joined += path;
  }
  // Joined raw forms are escaped already; a second pass would turn "%2F" into "%252F".
  std::string target = raw ? joined : escapePath(joined);
  if (url.forceQuery || !url.rawQuery.empty()) target += "?" + url.rawQuery;
  return target;
}

}  // namespace zorvin
