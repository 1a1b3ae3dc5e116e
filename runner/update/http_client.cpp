#include "update/http_client.h"

#include <boost/beast/http/status.hpp>

#include <charconv>
#include <optional>

#include "base/curl_handle.h"
#include "base/text.h"

namespace zorvin {
namespace {

// The usual limit of HTTP clients; a longer chain is a loop.
constexpr long MAX_REDIRECTS = 10;
// Downloaded archives are checked, but no other protocol of libcurl (files,
// mail, directories) may be reached through a feed's entry or a redirect.
constexpr const char* ALLOWED_PROTOCOLS = "http,https";

// "HTTP/1.1 404 Not Found\r\n" gives "404 Not Found". HTTP/2 has no reason
// phrase ("HTTP/2 404 \r\n", which libcurl negotiates over HTTPS): the
// code's standard one stands in for it.
std::string statusLineText(std::string_view line) {
  size_t space = line.find(' ');
  if (space == std::string_view::npos) return "";
  std::string_view rest = trimSpace(line.substr(space + 1));
  if (rest.find(' ') != std::string_view::npos) return std::string(rest);
  unsigned code = 0;
  auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
  if (error != std::errc{} || end != rest.data() + rest.size()) return std::string(rest);
  namespace http = boost::beast::http;
  std::string_view reason = http::obsolete_reason(http::int_to_status(code));
  if (reason == "<unknown-status>") return std::string(rest);
  return std::string(rest) + " " + std::string(reason);
}

Error tooLarge(std::uint64_t maxBytes) {
  return makeError("the download is larger than " + std::to_string(maxBytes) + " bytes");
}

struct transfer {
  CURL* curl;
  const std::function<Status(std::string_view)>* body;
  std::optional<std::uint64_t> maxBytes;
  std::uint64_t received = 0;
  std::string statusLine;
  std::optional<Error> bodyError;
  bool refusedBody = false;
};

size_t onHeader(char* data, size_t size, size_t count, void* context) {
  auto* t = static_cast<transfer*>(context);
  std::string_view line(data, size * count);
  // Each answer of a redirect chain starts with its own status line.
  if (line.starts_with("HTTP/")) t->statusLine = statusLineText(line);
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* context) {
  auto* t = static_cast<transfer*>(context);
  long code = 0;
  libcurl().easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) {
    t->refusedBody = true;
    return 0;
  }
  t->received += size * count;
  if (t->maxBytes && t->received > *t->maxBytes) {
    t->bodyError = tooLarge(*t->maxBytes);
    return 0;
  }
  Status status = (*t->body)(std::string_view(data, size * count));
  if (!status) {
    t->bodyError = status.error();
    return 0;
  }
  return size * count;
}

}  // namespace

struct httpClient::handle {
  explicit handle(std::chrono::milliseconds totalLimit) : curl(newCurlHandle(totalLimit)) {}
  Result<curlHandle> curl;  // the error when no request can be made
  std::optional<std::uint64_t> maxBodyBytes;
  char errorText[CURL_ERROR_SIZE] = {};
};

httpClient::httpClient(std::chrono::milliseconds totalLimit)
    : handle_(std::make_unique<handle>(totalLimit)) {
  if (!handle_->curl) return;
  const curlLibrary& curl = libcurl();
  CURL* h = handle_->curl->get();
  curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl.easy_setopt(h, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  curl.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, ALLOWED_PROTOCOLS);
  curl.easy_setopt(h, CURLOPT_ERRORBUFFER, handle_->errorText);
  curl.easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
}

httpClient::~httpClient() = default;

void httpClient::limitBody(std::uint64_t maxBytes) {
  handle_->maxBodyBytes = maxBytes;
  // libcurl refuses an answer whose Content-Length announces more before any
  // of its body arrives; the running count in onBody covers the rest.
  if (handle_->curl) {
    libcurl().easy_setopt(handle_->curl->get(), CURLOPT_MAXFILESIZE_LARGE,
                          static_cast<curl_off_t>(maxBytes));
  }
}

Result<httpStatus> httpClient::get(const std::string& url,
                                   const std::function<Status(std::string_view)>& body) {
  if (!handle_->curl) return wrap("GET " + url, handle_->curl.error());
  const curlLibrary& curl = libcurl();
  CURL* h = handle_->curl->get();
  transfer t{.curl = h, .body = &body, .maxBytes = handle_->maxBodyBytes};
  handle_->errorText[0] = '\0';
  curl.easy_setopt(h, CURLOPT_URL, url.c_str());
  curl.easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl.easy_setopt(h, CURLOPT_WRITEDATA, &t);
  CURLcode rc = curl.easy_perform(h);
  if (t.bodyError) return *t.bodyError;
  if (rc == CURLE_FILESIZE_EXCEEDED && handle_->maxBodyBytes) {
    return tooLarge(*handle_->maxBodyBytes);
  }
  if (rc != CURLE_OK && !t.refusedBody) {
    std::string reason =
        handle_->errorText[0] != '\0' ? handle_->errorText : curl.easy_strerror(rc);
    return makeError("GET " + url + ": " + reason);
  }
  long code = 0;
  curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  std::string text = t.statusLine.empty() ? std::to_string(code) : t.statusLine;
  return httpStatus{.code = code, .text = text};
}

}  // namespace zorvin
