#include "update/http_client.h"

#include <optional>

#include "base/curl_handle.h"

namespace zorvin {
namespace {

// The usual limit of HTTP clients; a longer chain is a loop.
constexpr long MAX_REDIRECTS = 10;
// Downloaded archives are checked, but no other protocol of libcurl (files,
// mail, directories) may be reached through a feed's entry or a redirect.
constexpr const char* ALLOWED_PROTOCOLS = "http,https";

// "HTTP/1.1 404 Not Found\r\n" gives "404 Not Found"; "HTTP/2 404" gives "404".
std::string statusLineText(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  size_t space = line.find(' ');
  if (space == std::string_view::npos) return "";
  return std::string(line.substr(space + 1));
}

struct transfer {
  CURL* curl;
  const std::function<Status(std::string_view)>* body;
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
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) {
    t->refusedBody = true;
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
  curlHandle curl;
  char errorText[CURL_ERROR_SIZE] = {};
};

httpClient::httpClient(std::chrono::milliseconds totalLimit) : handle_(std::make_unique<handle>()) {
  handle_->curl = newCurlHandle(totalLimit);
  CURL* curl = handle_->curl.get();
  if (curl == nullptr) return;
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, ALLOWED_PROTOCOLS);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, handle_->errorText);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
}

httpClient::~httpClient() = default;

Result<httpStatus> httpClient::get(const std::string& url,
                                   const std::function<Status(std::string_view)>& body) {
  CURL* curl = handle_->curl.get();
  if (curl == nullptr) return makeError("GET " + url + ": cannot start an HTTP client");
  transfer t{.curl = curl, .body = &body};
  handle_->errorText[0] = '\0';
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  CURLcode rc = curl_easy_perform(curl);
  if (t.bodyError) return *t.bodyError;
  if (rc != CURLE_OK && !t.refusedBody) {
    std::string reason =
        handle_->errorText[0] != '\0' ? handle_->errorText : curl_easy_strerror(rc);
    return makeError("GET " + url + ": " + reason);
  }
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  std::string text = t.statusLine.empty() ? std::to_string(code) : t.statusLine;
  return httpStatus{.code = code, .text = text};
}

}  // namespace zorvin
