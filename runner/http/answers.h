// The answers the hub writes itself on the hub port, as plain values that any
// of the hub's HTTP servers can send: the desk page, its assets, the status
// document and the plain-text errors.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/desk.h"

namespace zorvin {

// How long browsers may keep a desk asset: one day.
inline constexpr int ASSET_MAX_AGE_SECONDS = 86400;

struct httpAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Looks up a stored file by its name ("desk/icon.png").
using fileLookup = std::function<std::optional<std::string_view>(std::string_view name)>;

// A plain-text error: the message and a line feed, "text/plain;
// charset=utf-8" and "X-Content-Type-Options: nosniff".
httpAnswer errorAnswer(int status, std::string_view message);

// A redirect to the location with the usual short HTML body for GET;
// "Content-Type" for GET and HEAD only.
httpAnswer redirectAnswer(int status, std::string_view location, std::string_view method);

// The desk page: "text/html; charset=utf-8", "no-store", the stored page.
httpAnswer pageAnswer();

// The status document of the desk, "application/json; charset=utf-8".
httpAnswer statusAnswer(const desk& d);

// A JSON document of the hub's own, "application/json; charset=utf-8",
// "no-store".
httpAnswer jsonAnswer(std::string body);

// The asset rule: the last element of the decoded path names a file of the
// stored "desk" folder, served with a one-day public cache; "desk.html" and
// names that are not there give 404 "404 page not found".
httpAnswer assetAnswer(std::string_view decodedPath, const fileLookup& lookup);
httpAnswer assetAnswer(std::string_view decodedPath);

// The last element of a slash-separated path: trailing slashes removed
// first, "." for an empty path, "/" for slashes only.
std::string lastPathElement(std::string_view path);

// The media type a server guesses from the first bytes of a body whose name
// says nothing: HTML, the common image and font formats, UTF-8 text, or
// "application/octet-stream".
std::string sniffContentType(std::string_view body);

}  // namespace zorvin
