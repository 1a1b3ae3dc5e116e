/*
 * Runs the hub's loop, runWith, on a second thread and checks how it starts, fails, retries,
 * restarts its services and stops. The fixture replaces the parts that reach outside, such as the
 * browser and the update watcher, with recorders, and the stages come from each test, often with
 * real sleep processes as services. A test steers the loop through process-wide state: signals,
 * the stop and retry requests, restartServices and the list of children. It follows the loop
 * through the desk caught in openFrontDoor, the log file and the calls noted by a pg_ctl script.
 */
#include "app/run_loop.h"
#include "app/hub_parts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/log.h"
#include "base/paths.h"
#include "core/children.h"
#include "core/desk.h"
#include "core/process_state.h"
#include "support/env_guard.h"
#include "support/free_port.h"
#include "support/temp_tree.h"

namespace zorvin {
namespace {

using namespace std::chrono_literals;
using testing::freeTCPPort;
using testing::readFile;
using testing::TempTree;

const std::string FAILED_DB = "تعذّر تشغيل قاعدة البيانات. اضغط إعادة المحاولة.";

// Drives runWith on its own thread with recording parts and an installation
// tree whose pg_ctl records its calls.
class RunLoopTest : public ::testing::Test {
 protected:
  testing::EnvGuard env;

  void SetUp() override {
    recordStartPaths();
    tree.dir("root/pgsql/bin");
    // The script appends its arguments as one line per call and exits with echo's success, so the
    // stops can be counted and compared.
    tree.file("root/pgsql/bin/pg_ctl", "#!/bin/sh\necho \"$*\" >> " + tree.path("pgctl.log") + "\n",
              true);
    // These only have to exist: the stages come from the tests, and none of them runs this empty
    // program.
    tree.file("root/bin/postgrest", "", true);
    for (const char* dir : {"root/backend", "root/frontend", "root/schema"}) tree.dir(dir);
    env.set("ZORVIN_ROOT", tree.path("root"));
    env.set("ZORVIN_DATA", tree.path("data/hub"));
    hubPort = freeTCPPort();
    env.set("ZORVIN_HUB_PORT", std::to_string(hubPort));
    logFd = ::open(tree.path("hub.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    setLogSink(logFd);
  }
  // A test that ends early (a failed ASSERT) leaves the loop running: stop
  // it, or the future's destructor would wait for it for good.
  void TearDown() override {
    if (result.valid() && result.wait_for(0s) != std::future_status::ready) {
      stopRequests.offer();
      result.wait();
      // The requests are shared by the whole process, so one left over would stop the loop of the
      // next test.
      stopRequests.take();
    }
    setLogSink(STDERR_FILENO);
  }

  runParts recordingParts() {
    runParts parts;
    parts.openFrontDoor = [this](const hubPorts& ports,
                                 std::shared_ptr<desk> d) -> Result<std::function<void()>> {
      // The desk is kept before the port is tried, so the tests can read it however the opening
      // ends.
      deskSeen = d;
      listener = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(ports.hub));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return makeError("listen :" + std::to_string(ports.hub) + ": in use");
      }
      ::listen(listener, 16);
      // The loop gets this function to close the front door with; serverClosed shows that it was
      // called.
      return std::function<void()>([this] {
        ::close(listener);
        serverClosed = true;
      });
    };
    parts.redirectClinicPort = [this](int port) { redirectedTo = port; };
    parts.openDesk = [this](int port) { deskOpenedFor = port; };
    // The loop gets whatever stages holds at this moment, so a test must fill it before it starts
    // the loop.
    parts.startSequence = [this](const layout&, const hubPorts&, const stepSink&) {
      return stages;
    };
    parts.reportFailure = [this](const std::string& text, const Error& error, const layout&) {
      reports.push_back(text + " | " + error.text);
      return false;
    };
    parts.advertise = [this](int) { ++advertised; };
    parts.watchUpdates = [this](std::shared_ptr<desk>, layout) { ++watching; };
    // A fixed answer keeps the logged "ready" line the same on whichever machine the tests run.
    parts.lanURL = [](int port) { return "http://192.0.2.7:" + std::to_string(port); };
    // This is the hub's real stop, so it ends the tracked children and calls the pg_ctl script.
    parts.stopServices = hubRunParts().stopServices;
    return parts;
  }

  void start() {
    // This overwrites parts, so a test that changes the parts or the supervision times has to
    // launch runWith itself.
    parts = recordingParts();
    result = std::async(std::launch::async, [this] { return runWith(parts); });
  }

  // Waits until the desk's status document shows the phase.
  nlohmann::json waitForPhase(const std::string& phase) {
    // 500 tries 10 ms apart make about 5 s. The desk is null until the front door is opened, so
    // that is waited out too. When time runs out the test is marked as failed and a null document
    // comes back.
    for (int i = 0; i < 500; ++i) {
      if (auto d = deskSeen.load()) {
        auto status = nlohmann::json::parse(d->status());
        if (status["phase"] == phase) return status;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the desk never showed phase " << phase;
    return {};
  }

  // Waits until the desk's status document shows the detail.
  nlohmann::json waitForDetail(const std::string& detail) {
    nlohmann::json status;
    // Unlike waitForPhase this needs a desk already seen, and it gives the last status without a
    // failure when time runs out, so the caller has to check what it gets.
    for (int i = 0; i < 500; ++i) {
      status = nlohmann::json::parse(deskSeen.load()->status());
      if (status["detail"] == detail) break;
      std::this_thread::sleep_for(10ms);
    }
    return status;
  }

  Status finish() {
    EXPECT_EQ(result.wait_for(10s), std::future_status::ready);
    // get() leaves the future invalid, which is how TearDown knows that the loop has ended.
    return result.get();
  }

  std::string log() { return readFile(tree.path("hub.log")); }

  // Waits until the log holds the text; gives whether it did.
  bool waitForLog(const std::string& text) {
    for (int i = 0; i < 500; ++i) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::string pgctlLog() { return readFile(tree.path("pgctl.log")); }

  TempTree tree;
  int hubPort = 0;
  int logFd = -1;
  int listener = -1;
  std::vector<startStage> stages;
  runParts parts;
  std::future<Status> result;
  // Set on the loop's thread and read on the test's, hence the atomic pointer.
  std::atomic<std::shared_ptr<desk>> deskSeen;
  std::atomic<bool> serverClosed = false;
  std::atomic<int> redirectedTo = 0, deskOpenedFor = 0, advertised = 0, watching = 0;
  std::vector<std::string> reports;
};

TEST_F(RunLoopTest, FailureRetryRunningAndSignal) {
  std::atomic<int> attempts = 0;
  stages = {
      {"device", "نجهّز هذا الجهاز", "device failed", [] { return success(); }},
      {"database", "نشغّل قاعدة البيانات داخل Zorvin", FAILED_DB,
       [&attempts]() -> Status {
         // The child is started before the first attempt fails, so that the retry has a process to
         // stop.
         auto child = track({.program = "/bin/sleep", .args = {"30"}});
         if (++attempts == 1) return makeError("postgres: exit status 1");
         return success();
       }},
      {"", "", "local trust failed", [] { return success(); }},
  };
  start();

  auto failed = waitForPhase("error");
  EXPECT_EQ(failed["step"], "database");
  EXPECT_EQ(failed["detail"], FAILED_DB);
  EXPECT_EQ(reports, std::vector<std::string>{FAILED_DB + " | postgres: exit status 1"});
  // The redirector is a task of its own: it may start after the sequence.
  for (int i = 0; i < 500 && redirectedTo == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(redirectedTo, hubPort);
  EXPECT_EQ(deskOpenedFor, hubPort);
  // Taken before the retry, which empties the list; afterwards this child could no longer be
  // looked up.
  auto firstChild = childrenSnapshot().at(0);

  retryRequests.offer();
  auto running = waitForPhase("running");
  EXPECT_EQ(running["step"], "ready");
  EXPECT_EQ(running["detail"], "");
  EXPECT_TRUE(exitNoticeOf(firstChild)->fired()) << "a retry stops the children first";
  EXPECT_EQ(childrenSnapshot().size(), 1u) << "and forgets them";
  EXPECT_EQ(attempts, 2);
  ASSERT_TRUE(activeLayout());
  EXPECT_EQ(activeLayout()->root, tree.path("root"));
  // The desk may show "running" before these lines reach the log, so they are waited for.
  EXPECT_TRUE(waitForLog("Zorvin hub is ready at http://192.0.2.7:" + std::to_string(hubPort) +
                         "\nOther computers in the clinic open that address. This machine can "
                         "also use http://127.0.0.1:" +
                         std::to_string(hubPort) + "\n"))
      << log();

  retryRequests.offer();  // never acted on while running
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(attempts, 2);

  ::raise(SIGTERM);
  // runWith has to be catching SIGTERM by now, or the raise would end the test program itself. A
  // stop by signal counts as success.
  ASSERT_TRUE(finish());
  EXPECT_TRUE(serverClosed);
  // "stopping" and its newline are 9 characters, so nothing may be logged after them.
  EXPECT_EQ(log().substr(log().size() - 9), "stopping\n");
  std::string stop = "-D " + tree.path("data/hub") + "/pg stop -m fast -t 8\n";
  EXPECT_EQ(pgctlLog(), stop + stop) << "one stop for the retry, one for the end";
  EXPECT_EQ(advertised, 1);
  EXPECT_EQ(watching, 1);
  // The request offered while running was not acted on; it is taken back so that the next test's
  // loop doesn't find it.
  retryRequests.take();
}

TEST_F(RunLoopTest, AFailedUpdateExchangeGetsTheServicesBackUnderSupervision) {
  std::atomic<int> starts = 0;
  stages = {{"service", "p", "service failed",
             [&starts]() -> Status {
               ++starts;
               auto child = track({.program = "/bin/sleep", .args = {"30"}});
               return child ? success() : Status(child.error());
             },
             serviceWatch{.name = "API backend", .restartingDetail = "down"}}};
  parts = recordingParts();
  // With times this short, an unwanted restart shows up within the waits below.
  parts.supervision = {.watchInterval = 10ms, .backoffFirst = 10ms};
  result = std::async(std::launch::async, [this] { return runWith(parts); });
  waitForPhase("running");
  std::shared_ptr<desk> d = deskSeen.load();
  d->offer("2026.12", "http://feed.test/Z.zip", "c2ln");
  ASSERT_TRUE(d->markUpdating());

  // The installer's stop is not undone by the supervision.
  stopAll();
  // That is twenty watch intervals, time enough for a supervision still at work to start the
  // service again.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(starts, 1);

  restartServices("install failed");
  auto status = waitForDetail("install failed");
  EXPECT_EQ(status["detail"], "install failed");
  EXPECT_EQ(status["phase"], "running");
  // The offer is open again after the failed exchange, so the installation can be tried once more.
  EXPECT_EQ(status["update"], "available");
  EXPECT_EQ(starts, 2);
  // The installer's stop ended the advertiser: the hub is announced again;
  // the update watcher lives on and is not started twice.
  EXPECT_EQ(advertised, 2);
  EXPECT_EQ(watching, 1);

  // The service started again is supervised again.
  childrenSnapshot().back()->signal(SIGKILL);
  for (int i = 0; i < 500 && starts < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(starts, 3);

  stopRequests.offer();
  ASSERT_TRUE(finish());
}

TEST_F(RunLoopTest, AFailedExchangeWhoseServicesDoNotComeBackEndsTheInstallation) {
  std::atomic<bool> broken = false;
  stages = {{"service", "p", "service failed",
             [&broken] { return broken ? makeError("python3 stopped") : success(); }}};
  start();
  waitForPhase("running");
  std::shared_ptr<desk> d = deskSeen.load();
  d->offer("2026.12", "http://feed.test/Z.zip", "c2ln");
  ASSERT_TRUE(d->markUpdating());
  // The first start has succeeded by now, so only the restart after the failed exchange meets the
  // error.
  broken = true;
  restartServices("install failed");
  auto failed = waitForPhase("error");
  // The text of the stage that failed replaces the "install failed" handed to restartServices.
  EXPECT_EQ(failed["detail"], "service failed");
  EXPECT_EQ(failed["update"], "available");
  EXPECT_TRUE(d->markUpdating()) << "a later installation is not refused";
  stopRequests.offer();
  ASSERT_TRUE(finish());
}

TEST_F(RunLoopTest, ARestartRequestWhileTheServicesAreDownCountsAsARetry) {
  std::atomic<bool> broken = true;
  stages = {{"device", "p", "device failed",
             [&broken] { return broken ? makeError("no key") : success(); }}};
  start();
  waitForPhase("error");
  broken = false;
  // No retry is offered here, so reaching "running" shows that this request alone ends the wait
  // after a failure. Its text still becomes the desk's detail.
  restartServices("install failed");
  auto running = waitForDetail("install failed");
  EXPECT_EQ(running["phase"], "running");
  stopRequests.offer();
  ASSERT_TRUE(finish());
}

TEST_F(RunLoopTest, AServiceGivenUpOnWaitsForRetryAsAFailedStartDoes) {
  const std::string failedService = "تعذّر تشغيل الخدمة. اضغط إعادة المحاولة.";
  std::atomic<bool> broken = false;
  std::atomic<int> starts = 0;
  stages = {{"service", "p", failedService,
             [&]() -> Status {
               ++starts;
               if (broken) return makeError("python3 stopped while starting on port 1");
               auto child = track({.program = "/bin/sleep", .args = {"30"}});
               return child ? success() : Status(child.error());
             },
             serviceWatch{.name = "API backend", .restartingDetail = "down"}}};
  std::vector<std::string> events;
  std::mutex eventsMutex;
  // The announcement through a stand-in dns-sd that notes each registration.
  testing::EnvGuard env;
  // exec puts sleep in the script's place under the same process id, so stopping the announcement
  // ends the sleep as well.
  tree.file("bin/dns-sd",
            "#!/bin/sh\necho \"$*\" >> " + tree.path("dns-sd.log") + "\nexec sleep 30\n", true);
  // The test's folder comes first in PATH, so its dns-sd is found before one of the system.
  env.set("PATH", tree.path("bin") + ":" + ::getenv("PATH"));
  parts = recordingParts();
  // The real announcement is used here, since the test is about its child being stopped and
  // started again.
  parts.advertise = hubRunParts().advertise;
  // With a limit of 2, one crash leads to two failing restarts and then to giving up.
  parts.supervision = {.watchInterval = 10ms, .backoffFirst = 10ms, .restartLimit = 2};
  parts.reportServiceEvent = [&](const std::string& event, const std::string&, const std::string&,
                                 const layout&) {
    std::lock_guard lock(eventsMutex);
    events.push_back(event);
  };
  result = std::async(std::launch::async, [this] { return runWith(parts); });
  waitForPhase("running");
  retryRequests.offer();  // pressed while running: never acted on
  broken = true;
  // The service was started before the hub was announced, so it is the first child in the list.
  childrenSnapshot().front()->signal(SIGKILL);  // the service, not the announcement

  auto failed = waitForPhase("error");
  EXPECT_EQ(failed["detail"], failedService);
  EXPECT_EQ(failed["step"], "service") << "the given-up service's own step, not \"ready\"";
  EXPECT_EQ(failed["failures"], 1);
  EXPECT_TRUE(reports.empty()) << "a give-up is not a failed start";
  // A retry kept from before the crash would start the service a fourth time within this wait.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(starts, 3) << "the start, then two restarts; the early retry was dropped";
  {
    std::lock_guard lock(eventsMutex);
    EXPECT_EQ(std::count(events.begin(), events.end(), SERVICE_FAILED_EVENT), 1);
  }

  broken = false;
  retryRequests.offer();
  waitForPhase("running");
  EXPECT_EQ(starts, 4);
  // The retry's stop ended the first announcement: the hub is announced
  // again, and the "ready" lines say so again.
  const std::string registration = "-R Zorvin _http._tcp local " + std::to_string(hubPort) + "\n";
  // The loop only waits. The comparison is repeated after it so that a mismatch prints what the
  // file holds.
  for (int i = 0; i < 500 && readFile(tree.path("dns-sd.log")) != registration + registration;
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(readFile(tree.path("dns-sd.log")), registration + registration);
  const std::string ready = "Zorvin hub is ready at http://192.0.2.7:" + std::to_string(hubPort) +
                            "\nOther computers in the clinic open that address.";
  auto readyLines = [&] {
    std::string text = log();
    size_t count = 0;
    // The search goes on one character past each hit, so every "ready" message in the log is
    // counted once.
    for (size_t at = text.find(ready); at != std::string::npos; at = text.find(ready, at + 1)) {
      ++count;
    }
    return count;
  };
  for (int i = 0; i < 500 && readyLines() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(readyLines(), 2u) << log();
  ::raise(SIGTERM);
  ASSERT_TRUE(finish());
}

// A service stage started beside others: it starts a child, then after its
// delay gives its outcome, unless the child is stopped before (then it notes
// that it was cut short, as a real service start would find its child gone).
struct fakeService {
  std::string step, progress, failureText;
  std::chrono::milliseconds delay;
  bool fails;
  Child child;
  std::atomic<bool> cut = false;

  startStage stage() {
    // The operation points into this object, which therefore has to outlive the run. The test
    // calls finish() before its array goes away.
    auto operation = [this]() -> Status {
      auto started = track({.program = "/bin/sleep", .args = {"30"}});
      if (!started) return started.error();
      child = *started;
      // One wait serves both outcomes: it returns true early if the child ends, and false once the
      // delay has passed with the child still alive.
      if (exitNoticeOf(child)->waitFor(delay)) {
        cut = true;
        return makeError(step + " stopped while starting");
      }
      return fails ? makeError(failureText + " error") : success();
    };
    return {step, progress, failureText, operation, serviceWatch{.name = failureText}, true};
  }
};

TEST_F(RunLoopTest, ServicesStartAtOnceAndTheFirstFailureInStageOrderDecides) {
  const std::string restFailed = "تعذّر فتح قاعدة البيانات. اضغط إعادة المحاولة.";
  const std::string apiFailed = "تعذّر تشغيل الخدمة. اضغط إعادة المحاولة.";
  const std::string webFailed = "تعذّر فتح شاشة العيادة. اضغط إعادة المحاولة.";
  struct timing {
    std::chrono::milliseconds delay;
    bool fails;
  };
  struct scenario {
    const char* what;
    timing rest, api, web;
    size_t failing;  // the stage whose text the desk shows
  } scenarios[] = {
      // The API backend fails while PostgREST is still coming up and the web
      // frontend is far from up: PostgREST's start is awaited, the web's cut.
      {"later fails first", {600ms, false}, {0ms, true}, {20s, false}, 1},
      // PostgREST fails after both later services failed or came up: its text
      // wins, and what the later ones started is stopped.
      {"earlier fails last", {600ms, true}, {0ms, true}, {0ms, false}, 0},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.what);
    fakeService services[] = {
        {"service", "نفتح قاعدة البيانات للعيادة", restFailed, s.rest.delay, s.rest.fails},
        {"service", "نشغّل الخدمة", apiFailed, s.api.delay, s.api.fails},
        {"clinic", "نحدد دور هذا الكمبيوتر", webFailed, s.web.delay, s.web.fails},
    };
    // A plain stage goes ahead of the three services. The index in failing counts the services
    // only, not this stage.
    stages = {{"data", "p", "f", [] { return success(); }}};
    for (auto& service : services) stages.push_back(service.stage());
    // The run before has only just given up its port, so each scenario takes a fresh one.
    hubPort = freeTCPPort();
    env.set("ZORVIN_HUB_PORT", std::to_string(hubPort));
    reports.clear();
    // Without this, waitForPhase would find the desk of the scenario before, which already shows
    // "error".
    deskSeen = std::shared_ptr<desk>();
    start();

    auto failed = waitForPhase("error");
    const fakeService& failing = services[s.failing];
    EXPECT_EQ(failed["step"], failing.step);
    EXPECT_EQ(failed["detail"], failing.failureText);
    // The ending " error" belongs to a service that failed by itself. One that was cut short would
    // report "stopped while starting" instead.
    EXPECT_EQ(reports, std::vector<std::string>{failing.failureText + " | " + failing.failureText +
                                                " error"});
    // As after a one-by-one start: the failed stage and those before it keep
    // their processes until a retry or a stop; nothing of a later one runs.
    for (size_t i = 0; i < std::size(services); ++i) {
      ASSERT_TRUE(services[i].child) << i;
      // With failing at 1, only the web's child has ended; with failing at 0, those of the API
      // backend and the web have, while PostgREST's stays.
      EXPECT_EQ(exitNoticeOf(services[i].child)->fired(), i > s.failing) << i;
    }
    // Only the 20 s start is still waiting when the failure is decided. In the second scenario the
    // web has already come up, so its child is stopped without cutting a start short.
    EXPECT_EQ(services[2].cut, s.web.delay > 10s) << "a later start still under way is cut short";
    EXPECT_FALSE(services[0].cut);

    stopRequests.offer();
    ASSERT_TRUE(finish());
    for (const auto& service : services) {
      // The stop at the end also reaches the children that were kept after the failure.
      EXPECT_TRUE(exitNoticeOf(service.child)->waitFor(1s)) << service.failureText;
    }
  }
}

TEST_F(RunLoopTest, StopRequestDuringTheFailureWait) {
  stages = {{"device", "p", "device failed", [] { return makeError("no key"); }}};
  start();
  auto failed = waitForPhase("error");
  EXPECT_EQ(failed["step"], "device");
  stopRequests.offer();
  ASSERT_TRUE(finish());
  // The whole log is compared: it holds the error's own text rather than the stage's failure text,
  // and no "ready" line.
  EXPECT_EQ(log(), "no key\nstopping\n");
  EXPECT_TRUE(serverClosed);
}

TEST_F(RunLoopTest, ASignalDuringTheSequenceStopsOnceItEnds) {
  std::atomic<bool> signalled = false;
  stages = {{"device", "p", "f",
             [&signalled] {
               ::raise(SIGTERM);
               // Getting here shows that the signal was caught and the stage went on.
               signalled = true;
               std::this_thread::sleep_for(200ms);  // the sequence is not interrupted
               return success();
             }},
            {"data", "p", "f", [] { return success(); }}};
  start();
  ASSERT_TRUE(finish());
  EXPECT_TRUE(signalled);
  // The stop was asked for during the first stage, yet the second one ran and the desk reached
  // "running" before the loop ended.
  EXPECT_EQ(nlohmann::json::parse(deskSeen.load()->status())["phase"], "running");
}

TEST_F(RunLoopTest, ErrorsBeforeTheSequence) {
  // The hub port held by another program: the error comes back unchanged and
  // the data directory exists, owner-only.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(hubPort));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding is enough to hold the port; the holder needn't listen for the hub's own bind to fail.
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  start();
  Status status = finish();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "listen :" + std::to_string(hubPort) + ": in use");
  struct stat st {};
  ASSERT_EQ(::stat(tree.path("data/hub").c_str(), &st), 0);
  // The mask leaves out the file type bits, so only the permissions are compared.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::close(holder);

  // The port is free again by now, so the second error can only come from the installation folder.
  env.set("ZORVIN_ROOT", tree.path("nowhere"));
  std::filesystem::remove(tree.path("root/schema"));
  start();
  status = finish();
  ASSERT_FALSE(status);
  // rfind from position 0 matches only at the very start, so this checks the beginning of the
  // message and leaves the folder named after it open.
  EXPECT_EQ(status.error().text.rfind("postgres binaries not found under ", 0), 0u);
}

}  // namespace
}  // namespace zorvin
