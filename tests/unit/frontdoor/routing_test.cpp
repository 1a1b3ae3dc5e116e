/*
 * Checks how method, path and Accept value choose a routeAction, and what then follows from the
 * action: whether it is kept for local callers, the refusal text, and the target sent to the
 * upstream. The last two tests cover reading the caller's address text, on which the local check
 * depends. The functions are called directly with table rows; no connection is opened.
 */
#include "frontdoor/routing.h"

#include <gtest/gtest.h>

#include <string_view>

namespace zorvin {
namespace {

struct routeCase {
  const char* method;
  const char* path;
  const char* accept;
  routeAction action;
};

// Paths match by case and by exact rules per row. "/docs" covers itself and what lies below
// "/docs/", but not "/docsearch"; "/api" likewise leaves out "/apix". "/rest/v1" is a bare prefix,
// so "/rest/v10" is rest as well. "/redoc" and "/health" match only whole, and a trailing slash
// sends them to web.
TEST(Routing, TheRowsInOrder) {
  using enum routeAction;
  const routeCase cases[] = {
      {"GET", "/", "", redirectToLogin},
      {"HEAD", "/", "", redirectToLogin},
      {"GET", "/", "text/html,application/xhtml+xml,*/*;q=0.8", redirectToLogin},
      {"GET", "/", "*/*", web},
      {"GET", "/", "application/json", web},
      {"POST", "/", "", web},
      {"get", "/", "", web},
      {"POST", "/desk", "", deskPage},
      {"GET", "/desk/", "", web},
      {"DELETE", "/desk/status", "", deskStatus},
      {"GET", "/desk/assets/icon.png", "", deskAsset},
      {"GET", "/desk/assets/", "", deskAsset},
      {"POST", "/desk/retry", "", retry},
      {"GET", "/desk/retry", "", web},
      {"post", "/desk/retry", "", web},
      {"POST", "/desk/stop", "", stop},
      {"PUT", "/desk/stop", "", web},
      {"POST", "/desk/update", "", update},
      {"GET", "/desk/update", "", web},
      {"GET", "/desk/backups", "", backups},
      {"POST", "/desk/backups", "", web},
      {"POST", "/desk/backup", "", backUpNow},
      {"GET", "/desk/backup", "", web},
      {"POST", "/desk/restore", "", restore},
      {"GET", "/desk/restore", "", web},
      {"GET", "/docs", "", hiddenDocs},
      {"GET", "/docs/", "", hiddenDocs},
      {"GET", "/docs/a/b", "", hiddenDocs},
      {"GET", "/openapi.json", "", hiddenDocs},
      {"GET", "/redoc", "", hiddenDocs},
      {"GET", "/docsearch", "", api},
      {"GET", "/redoc/", "", web},
      {"GET", "/rest/v1", "", rest},
      {"GET", "/rest/v10", "", rest},
      {"GET", "/rest/v1/patients", "", rest},
      {"GET", "/REST/v1", "", web},
      {"POST", "/auth/v1/token", "", api},
      {"GET", "/storage/v1/object/x", "", api},
      {"GET", "/health", "", api},
      {"GET", "/health/", "", web},
      {"GET", "/api", "", api},
      {"GET", "/api/hub/status", "", api},
      {"GET", "/apix", "", web},
      {"GET", "/login", "", web},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(routeRequest(c.method, c.path, c.accept), c.action)
        << c.method << " " << c.path << " Accept: " << c.accept;
  }
}

TEST(Routing, OnlyRetryStopBackupRestoreAndTheDatabaseAPIAreLocal) {
  using enum routeAction;
  for (auto action : {retry, stop, rest, backUpNow, restore}) EXPECT_TRUE(localOnly(action));
  // Being local-only is separate from the guard against foreign pages: guardRequest refuses update
  // to a foreign page, yet update is not limited to this computer.
  for (auto action : {redirectToLogin, deskPage, deskStatus, deskAsset, update, backups,
                      hiddenDocs, api, web}) {
    EXPECT_FALSE(localOnly(action));
  }
  EXPECT_EQ(refusalMessage(retry), "forbidden");
  EXPECT_EQ(refusalMessage(stop), "forbidden");
  EXPECT_EQ(refusalMessage(rest), "the database API is only reachable from this computer");
}

struct rewriteCase {
  routeAction action;
  const char* target;
  const char* upstream;
};

TEST(Routing, RewritesForTheUpstream) {
  using enum routeAction;
  // The rest prefix is cut by length, so "/rest/v10" leaves "/0", and an empty remainder becomes
  // "/". In rest paths %2F turns into a real slash while %20 stays escaped; api and web paths keep
  // their escapes as sent. The api action also covers "/auth/v1", which is passed on with nothing
  // cut. Queries stay untouched, down to the lone "?" of "/login?".
  const rewriteCase cases[] = {
      {rest, "/rest/v1", "/"},
      {rest, "/rest/v1/", "/"},
      {rest, "/rest/v1/patients?x=1", "/patients?x=1"},
      {rest, "/rest/v10", "/0"},
      {rest, "/rest/v1/a%2Fb", "/a/b"},
      {rest, "/rest/v1/a%20b", "/a%20b"},
      {api, "/api", "/"},
      {api, "/api?x=1", "/?x=1"},
      {api, "/api/hub/status", "/hub/status"},
      {api, "/api/hub%2Fstatus", "/hub%2Fstatus"},
      {api, "/api/a%20b?q=%2F", "/a%20b?q=%2F"},
      {api, "/auth/v1/token?grant_type=password", "/auth/v1/token?grant_type=password"},
      {web, "/x%2Fy", "/x%2Fy"},
      {web, "/caf%C3%A9", "/caf%C3%A9"},
      {web, "/login?", "/login?"},
  };
  for (const auto& c : cases) {
    auto url = parseRequestTarget(c.target);
    ASSERT_TRUE(url.ok()) << c.target;
    // The parsed target is changed in place, so the upstream text must be built after this call.
    rewriteForUpstream(c.action, *url);
    EXPECT_EQ(upstreamTarget("", *url), c.upstream) << c.target;
  }
}

TEST(Routing, LocalCallerIsLoopbackOnly) {
  struct callerCase {
    // A view with a length is needed for the two rows that hold a NUL: their counts, 21 and 10,
    // include it. A plain C string would end at the NUL, and the rest of the row would never reach
    // the function.
    std::string_view remote;
    bool local;
  };
  const callerCase cases[] = {
      {"127.0.0.1:52000", true},
      {"127.9.9.9:1", true},
      {"[::1]:52000", true},
      {"[::ffff:127.0.0.2]:52000", true},
      {"10.0.0.1:52000", false},
      {"192.168.1.20:52000", false},
      {"198.18.0.2:52000", false},
      {"[fe80::1]:52000", false},
      {"[fe80::1%eth0]:52000", false},
      {"[::ffff:10.0.0.1]:52000", false},
      // 127 in the place of a mapped address's first byte, but not mapped.
      {"[::127.0.0.1]:52000", false},
      {"[fd00::7f00:1]:52000", false},
      {"127.0.0.1", false},
      {"::1", false},
      {"::1:80", false},
      {"localhost:80", false},
      {"127.000.0.1:80", false},
      {"garbage", false},
      {"", false},
      // A NUL ends the text for the system's address reader, not for us.
      {std::string_view("127.0.0.1\0.example:80", 21), false},
      {std::string_view("[::1\0x]:80", 10), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLocalCaller(c.remote), c.local) << c.remote;
}

// The brackets go along with the port, which leaves a plain IPv6 address.
TEST(Routing, RemoteHostIsTheAddressWithoutPort) {
  EXPECT_EQ(remoteHost("198.18.0.2:52000"), "198.18.0.2");
  EXPECT_EQ(remoteHost("[::1]:80"), "::1");
}

}  // namespace
}  // namespace zorvin
