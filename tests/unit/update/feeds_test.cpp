/*
 * Checks which feeds are asked, in which order, and how a file named in a feed becomes a download
 * URL. updateFeedsFrom gets its inputs as arguments and is tested with literals; updateFeeds is
 * then compared with it, using the environment variable and the build settings.
 */
#include "update/feeds.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "build_settings.h"
#include "support/env_guard.h"

namespace zorvin {
namespace {

using feedList = std::vector<std::string>;

TEST(UpdateFeeds, EnvironmentFeedStandsAlone) {
  EXPECT_EQ(updateFeedsFrom("http://127.0.0.1:9/feed.json", "https://cloud.test",
                            "https://extra.test/feed.json"),
            feedList{"http://127.0.0.1:9/feed.json"});
}

TEST(UpdateFeeds, DefaultFeedThenTheExtraOne) {
  EXPECT_EQ(updateFeedsFrom("", "https://cloud.test", "https://extra.test/feed.json"),
            (feedList{"https://cloud.test/downloads/latest.json", "https://extra.test/feed.json"}));
  EXPECT_EQ(updateFeedsFrom("", "https://cloud.test", ""),
            feedList{"https://cloud.test/downloads/latest.json"});
  // An extra feed equal to the default one is listed once.
  EXPECT_EQ(updateFeedsFrom("", "https://cloud.test", "https://cloud.test/downloads/latest.json"),
            feedList{"https://cloud.test/downloads/latest.json"});
}

TEST(UpdateFeeds, ReadsTheVariableAndTheBuildSettings) {
  testing::EnvGuard env;
  env.set("ZORVIN_UPDATE_URL", "http://127.0.0.1:9/only.json");
  EXPECT_EQ(updateFeeds(), feedList{"http://127.0.0.1:9/only.json"});
  // An empty variable counts as not set, so the default feed returns.
  env.set("ZORVIN_UPDATE_URL", "");
  EXPECT_EQ(updateFeeds(), updateFeedsFrom("", cloudAPIBaseURL, extraUpdateFeed));
  EXPECT_EQ(updateFeeds().front(), std::string(cloudAPIBaseURL) + "/downloads/latest.json");
}

TEST(ResolveUpdateFile, ResolvesAgainstTheFeed) {
  // Port, folder and query are there to show what survives: a plain name replaces latest.json and
  // the query, while a leading slash keeps only the scheme, host and port.
  const std::string feed = "https://cloud.test:8443/v1/downloads/latest.json?channel=beta";
  struct testCase {
    const char* entry;
    const char* want;
  };
  // White space around an entry is trimmed, and nothing but white space gives an empty result.
  // "//cdn.test/Z.zip" takes only the scheme from the feed. Entries containing "://" come back
  // unresolved, even when it stands in the query.
  const testCase cases[] = {
      {"Zorvin-Mac-Intel.zip", "https://cloud.test:8443/v1/downloads/Zorvin-Mac-Intel.zip"},
      {"  mac/Z.zip\n", "https://cloud.test:8443/v1/downloads/mac/Z.zip"},
      {"../archive/Z.zip", "https://cloud.test:8443/v1/archive/Z.zip"},
      {"/files/Z.zip", "https://cloud.test:8443/files/Z.zip"},
      {"Z.zip?sig=1", "https://cloud.test:8443/v1/downloads/Z.zip?sig=1"},
      {"//cdn.test/Z.zip", "https://cdn.test/Z.zip"},
      {"http://other.test/Z.zip", "http://other.test/Z.zip"},
      {" ftp://other.test/Z.zip ", "ftp://other.test/Z.zip"},
      {"x?next=https://other.test/", "x?next=https://other.test/"},
      {"", ""},
      {" \t ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveUpdateFile(feed, c.entry), c.want) << c.entry;
  }
}

TEST(ResolveUpdateFile, EmptyWhenTheFeedIsNoURL) {
  EXPECT_EQ(resolveUpdateFile("not a url", "Z.zip"), "");
  EXPECT_EQ(resolveUpdateFile("", "Z.zip"), "");
}

}  // namespace
}  // namespace zorvin
