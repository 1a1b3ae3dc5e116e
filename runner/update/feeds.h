// Where updates come from: the feed list, reading one feed, and the choice of
// the newest offered version.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "update/http_client.h"

namespace zorvin {

// The default feed's path below the vendor's cloud API base URL.
inline constexpr std::string_view DEFAULT_FEED_PATH = "/downloads/latest.json";
// The total time of one feed request.
inline constexpr std::chrono::seconds FEED_REQUEST_LIMIT{20};
// The largest feed body read: a manifest is a few hundred bytes, and a feed
// that sends more is not read into memory.
inline constexpr std::uint64_t FEED_BODY_LIMIT = 1 << 20;

// A version that a feed offers, with its absolute download URL and the
// download's signature (standard base64; may be empty).
struct updateOffer {
  std::string version;
  std::string fileURL;
  std::string signature;

  bool operator==(const updateOffer&) const = default;
};

// The feeds to ask, in order: "ZORVIN_UPDATE_URL" alone when it is set and
// not empty; else the default feed and, when set and different, the build's
// extra feed.
std::vector<std::string> updateFeeds();
// updateFeeds for the given variable's value, base URL and extra feed.
std::vector<std::string> updateFeedsFrom(std::string_view updateURL, std::string_view cloudBaseURL,
                                         std::string_view extraFeed);

// The download entry as an absolute URL: unchanged when it contains "://",
// else resolved against the feed's URL; empty when the entry is blank or
// either cannot be read as a URL (or libcurl cannot be loaded).
std::string resolveUpdateFile(const std::string& feedURL, std::string_view entry);

// The feed's offer for this build's platform: the manifest's version as it
// stands and the resolved download; all empty when the request fails, the
// answer is not 200 or the manifest cannot be read.
updateOffer readFeed(httpClient& client, const std::string& feedURL);

// The best offer of the feeds that is newer than the hub's own version: a
// later feed replaces an earlier one only with a newer version. Feeds without
// a download do not count. All empty when none offers more.
updateOffer lookForUpdate();
// lookForUpdate over the given feeds, compared with the given version.
updateOffer lookForUpdateIn(const std::vector<std::string>& feeds, std::string_view current);

}  // namespace zorvin
