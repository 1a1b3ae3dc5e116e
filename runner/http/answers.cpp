/*
 * Builds finished answers as plain values: each function sets a status, its headers and a body
 * that the answer owns, and sends nothing. The asset path does the most work: lastPathElement cuts
 * the request path to a file name, the lookup finds its bytes under "desk/", and the type comes
 * from the extension or, failing that, from sniffContentType. Sniffing tries HTML, then byte
 * signatures, then text, and falls back to a generic binary type. No state is kept between calls.
 */
#include "http/answers.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/hex.h"
#include "base/markup.h"
#include "http/embedded_files.h"

namespace zorvin {
namespace {

constexpr std::size_t SNIFF_LENGTH = 512;
// The first byte value outside ASCII.
constexpr unsigned ASCII_END = 0x80;

// The prefix takes its length from a literal up to the first NUL, so a signature containing a zero
// byte would need its length given.
struct signature {
  std::string_view prefix;
  const char* type;
};

// Byte signatures of the binary formats a desk folder may hold.
constexpr std::array BINARY_SIGNATURES{
    signature{"\x89PNG\r\n\x1a\n", "image/png"},
    signature{"GIF87a", "image/gif"},
    signature{"GIF89a", "image/gif"},
    signature{"\xff\xd8\xff", "image/jpeg"},
    signature{"wOF2", "font/woff2"},
    signature{"wOFF", "font/woff"},
    signature{"%PDF-", "application/pdf"},
};

// Case-insensitive openings of an HTML document, each followed by a space
// or ">" in the body.
constexpr std::array HTML_OPENINGS{
    std::string_view("<!doctype html"),
    std::string_view("<html"),
    std::string_view("<head"),
    std::string_view("<script"),
    std::string_view("<body"),
    std::string_view("<!--"),
    std::string_view("<p"),
    std::string_view("<div"),
    std::string_view("<title"),
};

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
}

bool looksLikeHTML(std::string_view body) {
  auto start = body.find_first_not_of("\t\n\f\r ");
  if (start == std::string_view::npos) return false;
  body.remove_prefix(start);
  for (auto opening : HTML_OPENINGS) {
    // An opening needs one more byte to be judged: "<p>" and "<p class" count as HTML, while
    // "<pre>" and a body ending right after "<p" do not.
    if (!startsWithIgnoringCase(body, opening) || body.size() == opening.size()) continue;
    char next = body[opening.size()];
    if (next == ' ' || next == '>') return true;
  }
  return false;
}

// Text holds no control byte other than the usual white space and escape.
bool looksLikeText(std::string_view body) {
  // Bytes from 0x80 up pass without a check of their UTF-8 form, and an empty body counts as text.
  return std::none_of(body.begin(), body.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\f' && byte != '\r' &&
           byte != 0x1b;
  });
}

std::string extensionOf(std::string_view name) {
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot));
}

// A header value carries bytes outside ASCII as %XX.
std::string escapeNonASCII(std::string_view text) {
  return percentEncode(text, [](unsigned char byte) { return byte < ASCII_END; });
}

// The hub writes two redirects: 302 for the login page, 307 for the former
// clinic port.
std::string_view redirectText(int status) {
  return status == 302 ? "Found" : "Temporary Redirect";
}

}  // namespace

httpAnswer redirectAnswer(int status, std::string_view location, std::string_view method) {
  httpAnswer answer{status, {{"Location", escapeNonASCII(location)}}, ""};
  if (method == "GET" || method == "HEAD") {
    answer.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  }
  if (method == "GET") {
    // The location is escaped a second way here, for an HTML attribute, so that a quote in it
    // cannot end the href.
    answer.body = "<a href=\"" + escapeMarkup(location, /*forAttribute=*/true) + "\">" +
                  std::string(redirectText(status)) + "</a>.\n\n";
  }
  return answer;
}

httpAnswer errorAnswer(int status, std::string_view message) {
  // The nosniff header keeps a browser from taking a message that resembles HTML for a page.
  return {status,
          {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
          std::string(message) + "\n"};
}

httpAnswer pageAnswer() {
  return {200,
          {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}},
          std::string(deskPage())};
}

httpAnswer statusAnswer(const desk& d) {
  return {200, {{"Content-Type", "application/json; charset=utf-8"}}, d.status()};
}

httpAnswer jsonAnswer(std::string body) {
  return {200,
          {{"Content-Type", "application/json; charset=utf-8"}, {"Cache-Control", "no-store"}},
          std::move(body)};
}

std::string lastPathElement(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The loop keeps one slash, so "///" ends here as "/", while "/desk/icon.png/" goes on as
  // "/desk/icon.png" and gives "icon.png".
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

httpAnswer assetAnswer(std::string_view decodedPath, const fileLookup& lookup) {
  std::string name = lastPathElement(decodedPath);
  std::optional<std::string_view> bytes;
  // The page itself is never looked up, which leaves bytes empty and gives the same 404 as a
  // missing file. Folders in the path are ignored: "/desk/assets/x/icon.png" also asks for
  // "desk/icon.png".
  if (name != "desk.html") bytes = lookup("desk/" + name);
  if (!bytes) return errorAnswer(404, "404 page not found");
  std::string extension = extensionOf(name);
  std::string type = extension == ".png"     ? "image/png"
                     : extension == ".woff2" ? "font/woff2"
                                             : sniffContentType(*bytes);
  return {200,
          {{"Content-Type", type},
           {"Cache-Control", "public, max-age=" + std::to_string(ASSET_MAX_AGE_SECONDS)}},
          std::string(*bytes)};
}

httpAnswer assetAnswer(std::string_view decodedPath) {
  return assetAnswer(decodedPath, embeddedFileBytes);
}

std::string sniffContentType(std::string_view body) {
  body = body.substr(0, SNIFF_LENGTH);
  if (looksLikeHTML(body)) return "text/html; charset=utf-8";
  // Signatures go before the text test because "GIF89a" and "%PDF-" are printable and would pass
  // as text.
  for (const auto& known : BINARY_SIGNATURES) {
    if (body.starts_with(known.prefix)) return known.type;
  }
  if (looksLikeText(body)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace zorvin
