/*
 * Runs the launcher against throwaway directories, free loopback ports and tiny executables with a
 * zip archive appended. The first tests call single helpers directly: the status check, the
 * clean-up and the data migration. The fixture tests build an executable, open it and hand it to
 * launchPayload together with a set of callbacks that stand in for the window, the reporting and
 * the hub run. Those callbacks append to shared lists, which a test reads after the launch has
 * returned, beside what the launch left on disk. Hubs already running are played by a scripted
 * server thread or a forked process.
 */
#include "launcher/launch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "base/hex.h"
#include "base/log.h"
#include "build_settings.h"
#include "core/process_state.h"
#include "core/settings.h"
#include "launcher/launch_failure.h"
#include "launcher/launch_lock.h"
#include "loopback.h"
#include "support/env_guard.h"
#include "support/free_port.h"
#include "support/temp_tree.h"
#include "zip_fixture.h"

namespace zorvin {

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using testing::TempTree;

// Phase and version go into the JSON unescaped, so neither may contain a quote or a backslash.
std::string statusBody(const std::string& phase, const std::string& version) {
  return "{\"address\":\"http://10.0.0.5:8080\",\"phase\":\"" + phase + "\",\"version\":\"" +
         version + "\"}\n";
}

// The version must match exactly: one trailing space is enough to fail. The phase is looser, since
// "starting" and a missing phase both pass, yet a phase of the wrong type (the number 1) fails
// even beside the right version.
TEST(SameHealthyHubRunning, ReadsPhaseAndVersion) {
  struct {
    std::string body;
    bool healthy;
  } cases[] = {
      {statusBody("running", hubVersion), true},
      {statusBody("starting", hubVersion), true},
      {statusBody("error", hubVersion), false},
      {statusBody("running", "2020.1.1.1"), false},
      {statusBody("running", std::string(hubVersion) + " "), false},
      {"{\"version\":\"" + std::string(hubVersion) + "\"}", true},  // a missing phase is empty
      {"{\"phase\":\"running\"}", false},
      {"{\"phase\":1,\"version\":\"" + std::string(hubVersion) + "\"}", false},
      {"not json", false},
      {"[\"running\"]", false},
      {"", false},
  };
  for (const auto& c : cases) {
    testing::fakeHub hub(c.body);
    EXPECT_EQ(sameHealthyHubRunning(hub.port()), c.healthy) << c.body;
  }
  // Nobody listens on this port, so a refused connection has to read as "no healthy hub".
  EXPECT_FALSE(sameHealthyHubRunning(testing::freeTCPPort()));
}

// Nine entries go in and six stay. The two old "v-" directories and "app" are removed; "vault"
// stays because the prefix includes the dash, and "v-current" because it is passed as the
// directory in use.
TEST(CleanupOldVersions, KeepsCurrentDataAndOtherEntries) {
  TempTree tree;
  std::string product = tree.dir("Zorvin");
  for (const char* dir : {"v-aaaaaaaaaaaa/pgsql", "v-bbbbbbbbbbbb", "app/hub", "data/pg",
                          "v-current", "other", "vault"}) {
    tree.dir(std::string("Zorvin/") + dir);
  }
  tree.file("Zorvin/v-plainfile", "a file");
  tree.dir("elsewhere");
  // The link's target is a directory, so a check that follows links would take "v-link" for an old
  // version. Both the link and its target must survive.
  fs::create_directory_symlink(tree.path("elsewhere"), tree.path("Zorvin/v-link"));
  cleanupOldVersions(product, tree.path("Zorvin/v-current"));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(product)) {
    left.push_back(entry.path().filename());
  }
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"data", "other", "v-current", "v-link", "v-plainfile",
                                            "vault"}));
  EXPECT_TRUE(fs::is_directory(tree.path("elsewhere")));
  cleanupOldVersions(tree.path("missing"), tree.path("missing/v-x"));  // nothing to list
}

TEST(MigrateLegacyData, MovesOnlyWhenTheDataDirectoryIsMissing) {
  TempTree tree;
  tree.file("cache/Zorvin/app/hub/data/db.key", "secret");
  // Nothing below "home" exists yet, so the move also has to create the parent directories.
  std::string data = tree.path("home/Library/Application Support/Zorvin/data");
  migrateLegacyData(tree.path("cache/Zorvin/app/hub/data"), data);
  EXPECT_EQ(testing::readFile(data + "/db.key"), "secret");
  EXPECT_FALSE(fs::exists(tree.path("cache/Zorvin/app/hub/data")));

  // The old location is filled again while the new one exists. The second call must neither
  // overwrite the new key nor delete the old one, so both files are checked.
  tree.file("cache/Zorvin/app/hub/data/db.key", "other");
  migrateLegacyData(tree.path("cache/Zorvin/app/hub/data"), data);
  EXPECT_EQ(testing::readFile(data + "/db.key"), "secret");
  EXPECT_TRUE(fs::exists(tree.path("cache/Zorvin/app/hub/data/db.key")));
}

// A previous hub in a forked process: on "/desk/stop" it closes its port at
// once, like the hub, and ends a second later, after marking that it ended.
// Only system calls: the process was forked from a threaded test.
[[noreturn]] void previousHub(int listener, const char* endedMarker) {
  // Static storage avoids the heap: after a fork from a threaded process, the allocator's lock may
  // be held by a thread that does not exist in the child.
  static char request[8192];
  static const char accepted[] =
      "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  for (;;) {
    int client = ::accept(listener, nullptr, nullptr);
    if (client < 0) ::_exit(1);
    // One read is enough, as only the first 15 bytes, the length of "POST /desk/stop", decide. Any
    // other request is closed unanswered and the loop waits for the next one.
    ssize_t got = ::read(client, request, sizeof request);
    if (got > 0 && std::strncmp(request, "POST /desk/stop", 15) == 0) {
      (void)!::write(client, accepted, sizeof accepted - 1);
      ::close(client);
      ::close(listener);
      ::sleep(1);
      ::close(::open(endedMarker, O_WRONLY | O_CREAT, 0600));
      ::_exit(0);
    }
    ::close(client);
  }
}

// A launch with HOME, the cache and the temporary directory in a temporary
// tree, and every part of the hub recorded.
class LaunchTest : public ::testing::Test {
 protected:
  // LOCALAPPDATA takes precedence for the cache root, so an XDG_CACHE_HOME from the developer's
  // own environment cannot lead a launch out of the tree. Both ports start with no listener, so a
  // launch finds neither a page nor a hub unless the test provides one.
  void SetUp() override {
    env.set("HOME", tree.dir("home"));
    env.set("LOCALAPPDATA", tree.dir("local"));
    env.set("TMPDIR", tree.dir("tmp"));
    env.unset("ZORVIN_ROOT");
    env.unset("ZORVIN_NO_WINDOW");
    parts.hubPort = testing::freeTCPPort();
    parts.pagePort = testing::freeTCPPort();
    parts.openStatusWindow = [this](const std::string& url) { record(windows, url); };
    parts.send = [this](const opsreport::sendRequest& event) {
      std::lock_guard lock(mu);
      events.push_back(event);
    };
    parts.run = [this] {
      // The choice reaches the hub through its settings, never through the
      // process environment.
      EXPECT_EQ(std::getenv("ZORVIN_ROOT"), nullptr);
      // The settings are read while the run is in progress, and joined into one string, so that a
      // test can compare root, data directory and window choice at once.
      record(runs, rootSetting() + " " + dataDirSetting() + " " +
                       (statusWindowDisabled() ? "no-window" : "window"));
      logLine("hub log line");
      return runResult;
    };
  }
  // Takes the mutex itself, so a caller must not already hold it: std::mutex is not recursive.
  void record(std::vector<std::string>& list, const std::string& value) {
    std::lock_guard lock(mu);
    list.push_back(value);
  }
  // An executable carrying an installation tree with the two programs that
  // make a version directory complete; an extra entry of the same name takes
  // the place of one of them.
  std::string executable(const std::string& id, std::vector<testing::zipFixtureEntry> extra = {}) {
    std::vector<testing::zipFixtureEntry> entries = {
        testing::unixDir("pgsql/"),
        {.name = "pgsql/bin/pg_ctl", .data = "#!/bin/sh\n", .attributes = 0100755},
        {.name = "bin/postgrest", .data = "stand-in", .attributes = 0100755}};
    // Default entries that the caller replaces are dropped first, because a name that appears
    // twice makes the launch fail. Passing "pgsql/bin/pg_ctl" therefore leaves just the caller's
    // script in the archive.
    std::erase_if(entries, [&](const testing::zipFixtureEntry& entry) {
      return std::any_of(extra.begin(), extra.end(),
                         [&](const auto& replacing) { return replacing.name == entry.name; });
    });
    entries.insert(entries.end(), extra.begin(), extra.end());
    // The payload's identifier is the first character of id repeated 32 times, so calling this
    // again with the same letter yields the same version, and another letter a different one.
    return tree.file("exe-" + id, testing::appendPayload("program", testing::buildZip(entries),
                                                         std::string(32, id[0])));
  }
  // The directory name uses the first six identifier bytes in hex: 'A' is 0x41, which gives
  // "v-414141414141".
  std::string versionDir(char idByte) const {
    std::vector<std::uint8_t> idStart(6, static_cast<std::uint8_t>(idByte));
    return tree.path("local/Zorvin/v-" + hexLower(idStart));
  }
  std::string dataDir() const { return tree.path("home/Library/Application Support/Zorvin/data"); }

  testing::EnvGuard env;
  TempTree tree;
  launchParts parts;
  // A default Status counts as success; a test that wants the run to fail assigns an error before
  // it launches.
  Status runResult;
  std::mutex mu;
  std::vector<std::string> windows;
  std::vector<std::string> runs;
  std::vector<opsreport::sendRequest> events;
};

TEST_F(LaunchTest, FirstLaunchExtractsOnceAndRunsFromTheVersionDirectory) {
  tree.file("local/Zorvin/v-000000000000/old", "old version");
  // This data lies inside "app", which the clean-up deletes. It has to be moved out before that,
  // or the key would be lost; finding it in the data directory below proves the order.
  tree.file("local/Zorvin/app/hub/data/db.key", "legacy");
  ASSERT_TRUE(launchPayload(openPayload(executable("A")), parts));
  const std::string version = versionDir('A');
  EXPECT_EQ(version, tree.path("local/Zorvin/v-414141414141"));
  EXPECT_EQ(testing::readFile(version + "/.payload"), std::string(32, 'A'));
  EXPECT_EQ(testing::readFile(version + "/bin/postgrest"), "stand-in");
  EXPECT_EQ(testing::readFile(dataDir() + "/db.key"), "legacy");
  EXPECT_EQ(windows,
            std::vector<std::string>{"http://127.0.0.1:" + std::to_string(parts.pagePort) + "/"});
  // The launch has already opened its own page, so the hub is told not to open a window. The
  // second launch below opens no page and expects "window" instead.
  EXPECT_EQ(runs, std::vector<std::string>{version + " " + dataDir() + " no-window"});
  EXPECT_EQ(testing::readFile(dataDir() + "/launch.log"), "hub log line\n");
  EXPECT_TRUE(events.empty());
  // The clean-up runs beside the hub; give it a moment.
  for (int i = 0; i < 500 && (fs::exists(tree.path("local/Zorvin/v-000000000000")) ||
                              fs::exists(tree.path("local/Zorvin/app")));
       ++i) {
    // Polls for at most 500 rounds of 20 ms, about ten seconds, and stops as soon as both
    // directories are gone.
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(fs::exists(tree.path("local/Zorvin/v-000000000000")));
  EXPECT_FALSE(fs::exists(tree.path("local/Zorvin/app")));

  // The second start of the same file extracts nothing and shows no page;
  // its log starts empty again.
  std::ofstream(version + "/untouched").put('x');
  env.unset("ZORVIN_NO_WINDOW");
  // This run logs nothing, so the empty log at the end shows that the first launch's line was
  // cleared and not appended to.
  parts.run = [this] {
    record(runs, statusWindowDisabled() ? "no-window" : "window");
    return Status();
  };
  ASSERT_TRUE(launchPayload(openPayload(executable("A")), parts));
  EXPECT_TRUE(fs::exists(version + "/untouched"));
  EXPECT_EQ(windows.size(), 1u);
  EXPECT_EQ(runs.back(), "window");
  EXPECT_EQ(testing::readFile(dataDir() + "/launch.log"), "");
}

// The ".payload" mark is still there, but a missing program alone makes the directory incomplete.
// It is replaced as a whole, not patched, which is why the stray file disappears and the page is
// opened a second time.
TEST_F(LaunchTest, IncompleteVersionDirectoryIsExtractedAgain) {
  ASSERT_TRUE(launchPayload(openPayload(executable("B")), parts));
  fs::remove(versionDir('B') + "/bin/postgrest");
  std::ofstream(versionDir('B') + "/stray").put('x');
  // Makes sure the stray file was really written; otherwise the check for its absence would pass
  // without proving anything.
  ASSERT_TRUE(fs::exists(versionDir('B') + "/stray"));
  ASSERT_TRUE(launchPayload(openPayload(executable("B")), parts));
  EXPECT_TRUE(fs::exists(versionDir('B') + "/bin/postgrest"));
  EXPECT_FALSE(fs::exists(versionDir('B') + "/stray"));
  EXPECT_EQ(windows.size(), 2u);
}

// The first launch is there to leave a complete version directory behind. Its recorded run and
// window are cleared so that the lists show the second launch alone.
TEST_F(LaunchTest, HealthyHubOfThisVersionOnlyGetsItsDeskOpened) {
  ASSERT_TRUE(launchPayload(openPayload(executable("C")), parts));
  testing::fakeHub hub(statusBody("running", hubVersion));
  parts.hubPort = hub.port();
  runs.clear();
  windows.clear();
  ASSERT_TRUE(launchPayload(openPayload(executable("C")), parts));
  EXPECT_EQ(windows,
            std::vector<std::string>{"http://127.0.0.1:" + std::to_string(hub.port()) + "/desk"});
  EXPECT_TRUE(runs.empty());
  // fakeHub does not record connections that send no bytes, so a plain port probe would not add to
  // this count.
  ASSERT_EQ(hub.requests().size(), 1u);
  EXPECT_EQ(hub.requests()[0].rfind("GET /desk/status HTTP/1.1\r\n", 0), 0u);
}

TEST_F(LaunchTest, AnotherHubIsStoppedBeforeTheNewOneRuns) {
  testing::fakeHub hub(statusBody("running", "2020.1.1.1"));
  parts.hubPort = hub.port();
  ASSERT_TRUE(launchPayload(openPayload(executable("D")), parts));
  std::vector<std::string> requests = hub.requests();
  // Version D has not been unpacked yet, and the stop is the only request expected: the status is
  // not asked for first.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].rfind("POST /desk/stop HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(requests[0].find("Content-Type"), std::string::npos);
  EXPECT_NE(requests[0].find("Content-Length: 0\r\n"), std::string::npos);
  EXPECT_EQ(runs.size(), 1u);
}

// The previous hub closes its port a second before it exits, so a launcher that waits only for the
// port to become free would start the new hub too early.
TEST_F(LaunchTest, NewHubRunsOnlyAfterThePreviousHubHasEnded) {
  const std::string ended = tree.path("previous-hub-ended");
  int listener = testing::boundSocket(0, true);
  ASSERT_GE(listener, 0);
  parts.hubPort = testing::portOf(listener);
  pid_t previous = ::fork();
  ASSERT_GE(previous, 0);
  // The child never returns from this call. The parent then closes its own copy of the listener,
  // since the port would otherwise stay open after the child closed its copy.
  if (previous == 0) previousHub(listener, ended.c_str());
  ::close(listener);
  // An exited child remains a zombie, with its process id still in use, until someone waits for
  // it. This thread does so while the launch blocks the main one.
  std::thread reaper([previous] { ::waitpid(previous, nullptr, 0); });
  bool endedBeforeRun = false;
  parts.run = [&] {
    endedBeforeRun = fs::exists(ended);
    return Status();
  };
  // EXPECT rather than ASSERT, because returning here with the thread not joined would terminate
  // the whole test program.
  EXPECT_TRUE(launchPayload(openPayload(executable("F")), parts));
  reaper.join();
  EXPECT_TRUE(endedBeforeRun);
}

TEST_F(LaunchTest, LeftoverClusterIsStoppedWithThisVersionsPgCtl) {
  // The pid file is the only sign of a leftover cluster. The replaced pg_ctl writes down its
  // working directory and arguments, which shows that it runs from its own "bin" directory.
  tree.file("home/Library/Application Support/Zorvin/data/pg/postmaster.pid", "4242\n");
  std::string record = tree.path("pg_ctl.args");
  ASSERT_TRUE(launchPayload(
      openPayload(executable("E", {{.name = "pgsql/bin/pg_ctl",
                                    .data = "#!/bin/sh\necho \"$(pwd) $*\" > '" + record + "'\n",
                                    .attributes = 0100755}})),
      parts));
  EXPECT_EQ(testing::readFile(record),
            versionDir('E') + "/pgsql/bin -D " + dataDir() + "/pg stop -m fast\n");
  EXPECT_EQ(runs.size(), 1u);
}

TEST_F(LaunchTest, ExtractionFailureIsShownInThePageAndReported) {
  auto started = std::chrono::steady_clock::now();
  // The checksum 7 does not belong to these bytes, so reading the entry fails. The launch still
  // returns success, as the failure is reported through the page and the event, and it holds for
  // at least LAUNCH_FAILURE_PAUSE.
  ASSERT_TRUE(launchPayload(
      openPayload(executable("F", {{.name = "broken", .data = "bytes", .crc = 7}})), parts));
  EXPECT_GE(std::chrono::steady_clock::now() - started, LAUNCH_FAILURE_PAUSE);
  // Without the mark the half-filled directory is not taken for a complete one by a later launch.
  EXPECT_FALSE(fs::exists(versionDir('F') + "/.payload"));
  EXPECT_TRUE(runs.empty());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "launcher_failed");
  EXPECT_EQ(events[0].message, "read broken: CRC error");
  EXPECT_EQ(events[0].detail, "read broken: CRC error");
  EXPECT_EQ(events[0].baseURL, "");
  EXPECT_EQ(events[0].appVersion, hubVersion);
  EXPECT_EQ(events[0].pendingPath, dataDir() + "/pending-ops.jsonl");
  // The page was the only window: no failure page of its own.
  EXPECT_EQ(windows.size(), 1u);
  EXPECT_TRUE(fs::is_empty(tree.path("tmp")));
}

TEST_F(LaunchTest, DuplicateNameIsReportedAndNothingIsMarked) {
  // "twice" and "./twice" name the same file. Neither version may be left on disk, and the message
  // quotes the second entry as the archive spells it.
  ASSERT_TRUE(launchPayload(openPayload(executable("H", {{.name = "twice", .data = "long"},
                                                         {.name = "./twice", .data = "short"}})),
                            parts));
  EXPECT_FALSE(fs::exists(versionDir('H') + "/.payload"));
  EXPECT_FALSE(fs::exists(versionDir('H') + "/twice"));
  EXPECT_TRUE(runs.empty());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "archive path ./twice appears twice");
}

TEST_F(LaunchTest, ProgramReplacedRightAfterTheStartStillUnpacksTheOpenedOne) {
  const std::string path = executable("I");
  payload opened = openPayload(path);
  ASSERT_TRUE(opened.found());
  std::string newer = tree.file("newer", "a newer download, still partial");
  // The rename puts another file at the path while the opened one lives on through its descriptor.
  // Opening the path again during the launch would find a file with no payload.
  ASSERT_EQ(std::rename(newer.c_str(), path.c_str()), 0);
  ASSERT_TRUE(launchPayload(std::move(opened), parts));
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(testing::readFile(versionDir('I') + "/.payload"), std::string(32, 'I'));
  EXPECT_EQ(testing::readFile(versionDir('I') + "/bin/postgrest"), "stand-in");
  EXPECT_EQ(runs.size(), 1u);
}

// While another launch holds the cache directory's lock, a launch only shows
// what the first one offers and leaves the version directory alone.
TEST_F(LaunchTest, SecondLaunchWhileTheFirstHoldsTheLock) {
  // The lock also excludes a second taker in the same process, so the test can play the first
  // launch itself. The directory is created first because taking the lock does not create it.
  auto first = launchLock::tryTake(tree.dir("local/Zorvin") + "/launch.lock");
  ASSERT_TRUE(first && *first);

  // The first launch's page is showing: that page is opened again.
  {
    // Nothing accepts on this socket; the system completes connections from the backlog, which is
    // enough for the page to count as showing.
    int page = testing::boundSocket(parts.pagePort, true);
    ASSERT_GE(page, 0);
    ASSERT_TRUE(launchPayload(openPayload(executable("J")), parts));
    ::close(page);
  }
  EXPECT_EQ(windows,
            std::vector<std::string>{"http://127.0.0.1:" + std::to_string(parts.pagePort) + "/"});

  // No page: the launch waits for the first one's hub and opens its desk.
  windows.clear();
  std::optional<testing::fakeHub> hub;
  int hubPort = testing::freeTCPPort();
  parts.hubPort = hubPort;
  // The delay makes the launch find neither page nor hub at first, so it has to keep looking. A
  // hub that is still "starting" is good enough for its desk to be opened.
  std::thread firstHubStarts([&] {
    std::this_thread::sleep_for(500ms);
    hub.emplace(statusBody("starting", hubVersion), hubPort);
  });
  ASSERT_TRUE(launchPayload(openPayload(executable("J")), parts));
  firstHubStarts.join();
  EXPECT_EQ(windows,
            std::vector<std::string>{"http://127.0.0.1:" + std::to_string(hubPort) + "/desk"});
  EXPECT_TRUE(runs.empty());
  // A waiting launch must not unpack anything, since the version directory belongs to whoever
  // holds the lock.
  EXPECT_FALSE(fs::exists(versionDir('J')));
  hub.reset();

  // The first launch ends without a hub: the lock is free and this launch
  // goes on as a first one.
  windows.clear();
  // The lock is released only after the launch has begun waiting, so the launch must notice this
  // and then unpack and run by itself.
  std::thread firstEnds([&] {
    std::this_thread::sleep_for(500ms);
    first->reset();
  });
  ASSERT_TRUE(launchPayload(openPayload(executable("J")), parts));
  firstEnds.join();
  EXPECT_EQ(testing::readFile(versionDir('J') + "/.payload"), std::string(32, 'J'));
  EXPECT_EQ(runs.size(), 1u);
}

TEST_F(LaunchTest, FailureWithoutAPageOpensAFailurePage) {
  env.unset("HOME");
  // The null argument means that no page is showing. With HOME unset there is no data directory
  // either, so the event's pending path is empty.
  reportLaunchError("the hub did not start", nullptr, parts);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].pendingPath, "");
  std::vector<fs::path> pages;
  for (const auto& entry : fs::directory_iterator(tree.path("tmp"))) pages.push_back(entry.path());
  ASSERT_EQ(pages.size(), 1u);
  std::string name = pages[0].filename();
  EXPECT_EQ(name.rfind("zorvin-", 0), 0u);
  EXPECT_EQ(name.substr(name.size() - 5), ".html");
  // Readable and writable by the owner alone, although it lies in the temporary directory.
  EXPECT_EQ(fs::status(pages[0]).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(testing::readFile(pages[0]), failurePageHTML());
  EXPECT_EQ(windows, std::vector<std::string>{"file://" + pages[0].string()});
}

TEST_F(LaunchTest, RunErrorIsReportedAndTheLogGoesBackToStandardError) {
  // launchPayload still returns success when the run fails; the error travels in the event.
  runResult = makeError("hub port 8080: address in use");
  ASSERT_TRUE(launchPayload(openPayload(executable("G")), parts));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "hub port 8080: address in use");
  EXPECT_EQ(childOutput(), STDOUT_FILENO);
  struct stat st {};
  ASSERT_EQ(::stat(dataDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Written after the launch has ended, so it must not appear in launch.log, which keeps just the
  // line from the run.
  logLine("after the launch");
  EXPECT_EQ(testing::readFile(dataDir() + "/launch.log"), "hub log line\n");
}

TEST_F(LaunchTest, DataDirectoryThatCannotBeMadeStopsBeforeTheRun) {
  // A plain file stands where the data directory's parent should be. The error names that parent,
  // not the data directory below it.
  tree.file("home/Library/Application Support/Zorvin", "a file");
  Status status = runEmbedded(tree.path("root"), dataDir(), false, parts);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text,
            "mkdir " + tree.path("home/Library/Application Support/Zorvin") + ": Not a directory");
  EXPECT_TRUE(runs.empty());
}

// The variables are tried in the order LOCALAPPDATA, XDG_CACHE_HOME, then HOME with "/.cache"
// added. An empty LOCALAPPDATA counts as unset. The data directory is built from HOME, so losing
// HOME breaks both lookups once the other two give nothing.
TEST(CacheRoot, FromTheEnvironment) {
  testing::EnvGuard env;
  env.set("HOME", "/home/clinic");
  env.set("LOCALAPPDATA", "/c/local");
  EXPECT_EQ(*cacheRoot(), "/c/local");
  env.set("LOCALAPPDATA", "");
  env.set("XDG_CACHE_HOME", "/xdg");
  EXPECT_EQ(*cacheRoot(), "/xdg");
  env.unset("XDG_CACHE_HOME");
  EXPECT_EQ(*cacheRoot(), "/home/clinic/.cache");
  EXPECT_EQ(*clinicDataDir(), "/home/clinic/Library/Application Support/Zorvin/data");
  env.unset("HOME");
  EXPECT_EQ(cacheRoot().error().text, "neither $XDG_CACHE_HOME nor $HOME are defined");
  EXPECT_EQ(clinicDataDir().error().text, "$HOME is not defined");
}

}  // namespace
}  // namespace zorvin
