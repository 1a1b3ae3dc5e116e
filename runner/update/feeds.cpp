/*
 * Picks the update to offer by asking the feeds one after another. The feed list comes from a
 * setting or from build values; each manifest is fetched through one shared client, and its
 * download entry is turned into an absolute URL. A failed feed yields empty fields instead of an
 * error, and the selection loop skips it and goes on.
 */
#include "update/feeds.h"
#include "core/settings.h"

#include <memory>

#include "base/curl_library.h"
#include "base/text.h"
#include "build_settings.h"
#include "update/manifest.h"
#include "update/version.h"

namespace zorvin {
namespace {

struct urlDeleter {
  void operator()(CURLU* url) const { libcurl().url_cleanup(url); }
};
struct textDeleter {
  void operator()(char* text) const { libcurl().free(text); }
};

}  // namespace

std::vector<std::string> updateFeeds() {
  return updateFeedsFrom(textSetting("ZORVIN_UPDATE_URL"), cloudAPIBaseURL, extraUpdateFeed);
}

std::vector<std::string> updateFeedsFrom(std::string_view updateURL, std::string_view cloudBaseURL,
                                         std::string_view extraFeed) {
  if (!updateURL.empty()) return {std::string(updateURL)};
  std::vector<std::string> feeds{std::string(cloudBaseURL) + std::string(DEFAULT_FEED_PATH)};
  if (!extraFeed.empty() && extraFeed != feeds.front()) feeds.emplace_back(extraFeed);
  return feeds;
}

std::string resolveUpdateFile(const std::string& feedURL, std::string_view entry) {
  std::string reference(trimSpace(entry));
  if (reference.empty()) return "";
  if (reference.find("://") != std::string::npos) return reference;
  if (!loadLibcurl()) return "";
  const curlLibrary& curl = libcurl();
  std::unique_ptr<CURLU, urlDeleter> url(curl.url());
  if (!url) return "";
  // Setting a relative reference on a URL that holds the feed resolves it
  // the way a browser resolves a link.
  if (curl.url_set(url.get(), CURLUPART_URL, feedURL.c_str(), 0) != CURLUE_OK) return "";
  // For a feed at /downloads/latest.json, the entry "app.zip" gives /downloads/app.zip, while
  // "/app.zip" gives /app.zip on the same host. The flag lets an entry contain spaces, which are
  // encoded.
  if (curl.url_set(url.get(), CURLUPART_URL, reference.c_str(), CURLU_URLENCODE) != CURLUE_OK) {
    return "";
  }
  char* text = nullptr;
  if (curl.url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return "";
  // libcurl allocated the text, so its own free must release it; the returned string is copied
  // before that happens.
  std::unique_ptr<char, textDeleter> owned(text);
  return std::string(text);
}

updateOffer readFeed(httpClient& client, const std::string& feedURL) {
  std::string body;
  auto status = client.get(feedURL, [&body](std::string_view piece) {
    body.append(piece);
    return success();
  });
  // A body over the client's limit ends up here as an error, so a manifest cut short by it is not
  // parsed.
  if (!status || status->code != 200) return {};
  auto manifest = readManifest(body);
  if (!manifest) return {};
  return updateOffer{
      .version = manifest->Version,
      .fileURL = resolveUpdateFile(feedURL, manifest->fileFor(UPDATE_PLATFORM)),
      .signature = manifest->signatureFor(UPDATE_PLATFORM),
  };
}

updateOffer lookForUpdate() {
  return lookForUpdateIn(updateFeeds(), hubVersion);
}

updateOffer lookForUpdateIn(const std::vector<std::string>& feeds, std::string_view current) {
  httpClient client(FEED_REQUEST_LIMIT);
  client.limitBody(FEED_BODY_LIMIT);
  updateOffer best;
  for (const auto& feed : feeds) {
    updateOffer offer = readFeed(client, feed);
    if (offer.fileURL.empty() || !newerVersion(offer.version, current)) continue;
    // A tie keeps the earlier feed: with 1.2 running and feeds offering 1.3, 1.3 and 1.4, the
    // second is skipped and the third replaces the first.
    if (!best.version.empty() && !newerVersion(offer.version, best.version)) continue;
    best = offer;
  }
  return best;
}

}  // namespace zorvin
