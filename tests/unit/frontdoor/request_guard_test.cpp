/*
 * Tables of Host values, browser facts and routes are run through three checks: whether a Host
 * value names this computer, whether a request comes from another site, and the verdict of
 * guardRequest, which weighs such facts against the route. The system's own name is passed in as a
 * function, so the results do not depend on the machine that runs the tests. A foreign Host is
 * refused on each route in the table, while a foreign page is refused only on some of them.
 */
#include "frontdoor/request_guard.h"

#include <gtest/gtest.h>

namespace zorvin {
namespace {

// Mixed case matters here: the rows with "clinic-mac" and "clinic-mac.LOCAL" pass only if names
// are compared without regard to case.
std::string clinicMac() {
  return "Clinic-Mac";
}

// An empty name joined with ".local" would equal the host ".local", so a match must also require
// that a name is known.
std::string unknownName() {
  return "";
}

TEST(RequestGuard, HostNamesThisComputer) {
  struct hostCase {
    const char* host;
    bool ours;
  };
  const hostCase cases[] = {
      {"", true},
      {"127.0.0.1", true},
      {"127.0.0.1:8080", true},
      {"192.168.1.20:8080", true},
      {"[::1]:8080", true},
      {"[::1]", true},
      {"[fe80::1]:8080", true},
      {"localhost:8080", true},
      {"LOCALHOST", true},
      {"clinic-mac:8080", true},
      {"Clinic-Mac.local:8080", true},
      {"clinic-mac.LOCAL", true},
      {"attacker.example:8080", false},
      {"attacker.example", false},
      {"localhost.attacker.example", false},
      {"clinic-mac.attacker.example", false},
      {"127.0.0.1.nip.io:8080", false},
      {"127.1:8080", false},
      {"::1", false},
      {"[::1]x", false},
      {"[::1", false},
      {"[fe80::1%25eth0]:8080", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:80x", false},
      {"127.0.0.1:8080:1", false},
      {"127.0.0.1:65535", true},
      {"127.0.0.1:808080", false},
      {"[::1]:", false},
      {"[::1]:80x", false},
      {"[::1]:808080", false},
      {":8080", false},
      {".local", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hostNamesThisComputer(c.host, clinicMac), c.ours) << c.host;
  }
}

// A system name that already carries ".local" must match with the suffix and without it; adding
// the suffix blindly would give "clinic-mac.local.local".
TEST(RequestGuard, HostNameOfTheSystemEndingInLocal) {
  auto macName = [] { return std::string("Clinic-Mac.local"); };
  EXPECT_TRUE(hostNamesThisComputer("clinic-mac.local:8080", macName));
  EXPECT_TRUE(hostNamesThisComputer("clinic-mac:8080", macName));
  // With no host name known, only addresses and localhost pass.
  EXPECT_FALSE(hostNamesThisComputer(".local", unknownName));
  EXPECT_FALSE(hostNamesThisComputer("anything", unknownName));
}

TEST(RequestGuard, CrossSiteRequests) {
  struct siteCase {
    browserFacts facts;
    bool crossSite;
  };
  const siteCase cases[] = {
      {{"127.0.0.1:8080", "", ""}, false},
      {{"127.0.0.1:8080", "http://127.0.0.1:8080", "same-origin"}, false},
      {{"localhost:8080", "http://localhost:8080", ""}, false},
      {{"LOCALHOST:8080", "http://localhost:8080", ""}, false},
      {{"192.168.1.20:8080", "http://192.168.1.20:8080", "same-origin"}, false},
      {{"[::1]:8080", "http://[::1]:8080", ""}, false},
      {{"127.0.0.1:8080", "", "none"}, false},
      {{"127.0.0.1:8080", "https://attacker.example", ""}, true},
      {{"127.0.0.1:8080", "null", ""}, true},
      {{"127.0.0.1:8080", "http://127.0.0.1:9000", ""}, true},
      {{"127.0.0.1:8080", "https://127.0.0.1:8080", ""}, true},
      {{"127.0.0.1:8080", "http://127.0.0.1:8080/", ""}, true},
      {{"127.0.0.1:8080", "", "cross-site"}, true},
      {{"127.0.0.1:8080", "", "same-site"}, true},
      {{"127.0.0.1:8080", "http://127.0.0.1:8080", "cross-site"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crossSiteRequest(c.facts), c.crossSite)
        << c.facts.host << " " << c.facts.origin << " " << c.facts.fetchSite;
  }
}

TEST(RequestGuard, WhichRoutesAreGuarded) {
  using enum routeAction;
  // Origin and fetch-site are empty, so the verdict can rest on nothing but the host.
  const browserFacts rebinding{"attacker.example:8080", "", ""};
  const browserFacts foreignForm{"127.0.0.1:8080", "https://attacker.example", "cross-site"};
  // With the fourth fact true, a foreign origin is refused on each route below, including those
  // that foreignForm may reach. Fetch-site is empty, so the origin alone decides.
  const browserFacts foreignSocket{"127.0.0.1:8080", "http://attacker.example", "", true};
  const browserFacts ownSocket{"127.0.0.1:8080", "http://127.0.0.1:8080", "", true};
  struct routeCase {
    routeAction action;
    guardVerdict fromForeignPage;
  };
  // Rows are not checked for completeness: a new routeAction stays untested until it gets a row.
  const routeCase cases[] = {
      {deskPage, guardVerdict::allowed},   {deskStatus, guardVerdict::allowed},
      {deskAsset, guardVerdict::allowed},  {retry, guardVerdict::crossSite},
      {stop, guardVerdict::crossSite},     {update, guardVerdict::crossSite},
      {rest, guardVerdict::allowed},       {redirectToLogin, guardVerdict::allowed},
      {hiddenDocs, guardVerdict::allowed}, {api, guardVerdict::allowed},
      {web, guardVerdict::allowed},        {backups, guardVerdict::allowed},
      {backUpNow, guardVerdict::crossSite}, {restore, guardVerdict::crossSite},
  };
  for (const auto& c : cases) {
    // A failed check prints only the two verdicts, so the trace adds the number of the action it
    // belongs to.
    SCOPED_TRACE(static_cast<int>(c.action));
    EXPECT_EQ(guardRequest(c.action, rebinding, clinicMac), guardVerdict::misdirected);
    EXPECT_EQ(guardRequest(c.action, foreignForm, clinicMac), c.fromForeignPage);
    EXPECT_EQ(guardRequest(c.action, foreignSocket, clinicMac), guardVerdict::crossSite);
    EXPECT_EQ(guardRequest(c.action, ownSocket, clinicMac), guardVerdict::allowed);
  }
}

TEST(RequestGuard, TheClinicsOwnNameForTheHubIsAccepted) {
  browserFacts named{"Hub.Clinic.lan:8080", "", ""};
  // The configured name has no port and is in lower case, so it matches "Hub.Clinic.lan:8080" only
  // if port and case are left out of the comparison.
  named.configuredHost = "hub.clinic.lan";
  EXPECT_EQ(guardRequest(routeAction::api, named, clinicMac), guardVerdict::allowed);
  named.configuredHost = "other.clinic.lan";
  EXPECT_EQ(guardRequest(routeAction::api, named, clinicMac), guardVerdict::misdirected);
}

}  // namespace
}  // namespace zorvin
