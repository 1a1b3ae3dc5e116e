#include "opsreport/send.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <string_view>

#include "base/curl_handle.h"
#include "base/host_name.h"
#include "base/json_writer.h"
#include "build_settings.h"
#include "core/log_bounds.h"
#include "opsreport/pending_file.h"
#include "opsreport/scrub.h"

namespace zorvin::opsreport {

using namespace std::chrono_literals;

namespace {

constexpr const char* DEFAULT_EVENT = "error";
constexpr const char* DEFAULT_MESSAGE = "clinic error";
constexpr const char* EVENTS_PATH = "/ops/events";
// The product is built for macOS on Intel; events say so on every host.
constexpr const char* EVENT_OS = "darwin/amd64";
constexpr long ACCEPTED_STATUS = 202;
constexpr std::array<long, 3> DELIVERED_STATUSES = {ACCEPTED_STATUS, 400, 422};
// Redirects followed at most for one event.
constexpr int MAX_REDIRECTS = 3;

// Unicode white space, UTF-8 encoded; no entry is a prefix of another.
constexpr std::array<std::string_view, 25> WHITE_SPACE = {
    " ",      "\t",     "\n",     "\v",     "\f",     "\r",     "\u0085", "\u00A0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
    "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

// The white space the text starts with (or ends with), empty for none.
std::string_view spaceAt(std::string_view text, bool atEnd) {
  for (std::string_view space : WHITE_SPACE) {
    if (atEnd ? text.ends_with(space) : text.starts_with(space)) return space;
  }
  return {};
}

std::string_view trimSpace(std::string_view text) {
  while (size_t n = spaceAt(text, false).size()) text.remove_prefix(n);
  while (size_t n = spaceAt(text, true).size()) text.remove_suffix(n);
  return text;
}

std::string eventMessage(std::string_view message) {
  message = trimSpace(message);
  if (message.empty()) return DEFAULT_MESSAGE;
  // A cut inside a character leaves bytes that the JSON writer turns into U+FFFD.
  return std::string(message.substr(0, MESSAGE_LIMIT_BYTES));
}

std::string eventDetail(std::string_view detail) {
  std::string scrubbed = Scrub(detail);
  if (scrubbed.size() <= DETAIL_LIMIT_BYTES) return scrubbed;
  return scrubbed.substr(scrubbed.size() - DETAIL_LIMIT_BYTES);
}

std::string eventsURL(std::string baseURL) {
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.pop_back();
  return baseURL + EVENTS_PATH;
}

// A redirect that keeps the method and body of the POST.
bool keepsThePost(long status) {
  return status == 307 || status == 308;
}

// Taking no byte makes libcurl end the transfer: the body is closed unread.
// A redirect's body is read and dropped instead, since libcurl gives the
// place it points to only for a transfer that ended well.
size_t closeBodyUnread(char*, size_t size, size_t count, void* handle) {
  long status = 0;
  libcurl().easy_getinfo(static_cast<CURL*>(handle), CURLINFO_RESPONSE_CODE, &status);
  return keepsThePost(status) ? size * count : 0;
}

struct answer {
  long status = 0;       // 0 when no answer came
  std::string location;  // where a redirect points, absolute
};

// Posts the JSON once, within the time left, without following redirects.
answer postOnce(CURL* h, const std::string& url, std::chrono::milliseconds timeLeft) {
  const curlLibrary& curl = libcurl();
  curl.easy_setopt(h, CURLOPT_URL, url.c_str());
  curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeLeft.count()));
  curl.easy_perform(h);
  // The status is known once the answer's head arrived, whatever ended the
  // transfer afterwards (the unread body among others).
  answer got;
  curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &got.status);
  char* location = nullptr;
  if (curl.easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
    got.location = location;
  }
  return got;
}

// Posts the JSON and gives the last answer's status, 0 when no answer came.
// A 307 or 308 is followed, with the same POST, at most MAX_REDIRECTS times
// and only to http or https; the deadline covers the whole exchange.
long post(const std::string& url, const std::string& json) {
  auto deadline = std::chrono::steady_clock::now() + SEND_DEADLINE;
  Result<curlHandle> handle = newCurlHandle(SEND_DEADLINE);
  // Without "Expect:" libcurl holds a body over 1 KiB back for a second,
  // waiting for a "100 Continue" that a plain server never sends.
  curlHeaders headers = curlHeaderList({"Content-Type: application/json", "Expect:"});
  if (!handle || !headers) return 0;

  const curlLibrary& curl = libcurl();
  CURL* h = handle->get();
  curl.easy_setopt(h, CURLOPT_POST, 1L);
  curl.easy_setopt(h, CURLOPT_POSTFIELDS, json.data());
  curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json.size()));
  curl.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, closeBodyUnread);
  curl.easy_setopt(h, CURLOPT_WRITEDATA, h);

  std::string target = url;
  for (int redirects = 0;; ++redirects) {
    auto timeLeft = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (timeLeft <= 0ms) return 0;
    answer got = postOnce(h, target, timeLeft);
    if (!keepsThePost(got.status) || got.location.empty() || redirects == MAX_REDIRECTS) {
      return got.status;
    }
    target = got.location;
  }
}

bool delivered(long status) {
  return std::find(DELIVERED_STATUSES.begin(), DELIVERED_STATUSES.end(), status) !=
         DELIVERED_STATUSES.end();
}

}  // namespace

std::string eventBody(sendRequest request) {
  if (request.appVersion.empty()) request.appVersion = hubVersion;
  if (request.event.empty()) request.event = DEFAULT_EVENT;
  try {
    return writeJSON({
        {"app_version", request.appVersion},
        {"detail", eventDetail(request.detail)},
        {"event", request.event},
        {"hostname", localHostName()},
        {"level", "error"},
        {"message", eventMessage(request.message)},
        {"os", EVENT_OS},
        {"source", "hub"},
    });
  } catch (const std::exception&) {
    return "";
  }
}

bool Send(sendRequest request) {
  if (request.baseURL.empty()) request.baseURL = cloudAPIBaseURL;
  std::string json = eventBody(request);
  // An event that cannot be written is neither sent nor kept.
  if (json.empty()) return false;

  long status = post(eventsURL(std::move(request.baseURL)), json);
  if (!delivered(status)) keepEvent(request.pendingPath, json, pendingOpsLimit());
  return status == ACCEPTED_STATUS;
}

}  // namespace zorvin::opsreport
