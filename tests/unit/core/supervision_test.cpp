#include "core/supervision.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "base/log.h"
#include "core/children.h"
#include "core/desk.h"
#include "support/temp_tree.h"

namespace zorvin {
namespace {

using namespace std::chrono_literals;
using testing::readFile;
using testing::TempTree;
using clock = std::chrono::steady_clock;

// Both texts are handed to the supervisor and expected back unchanged, so the tests check that
// they are carried through, not how they are worded.
const std::string API_FAILURE = "تعذّر تشغيل الخدمة. اضغط إعادة المحاولة.";
const std::string API_RESTARTING = "نعيد تشغيل خدمة العيادة…";

// The timings of the real hub, shrunk so that a test takes well under a second.
supervisionTimings fastTimings() {
  // The waits grow from 100 to 200 ms and then stop at 250 instead of 400. The three add up to 550
  // ms, far inside the 10 s window, so no restart drops out of the count before the limit is
  // reached.
  return {.watchInterval = 10ms,
          .backoffFirst = 100ms,
          .backoffLimit = 250ms,
          .checkInterval = 40ms,
          .hangStrikes = 3,
          .restartLimit = 3,
          .limitWindow = 10s};
}

// The names of the services in the order they were started, across services.
struct startOrder {
  std::mutex mutex;
  std::vector<std::string> names;

  void add(const std::string& name) {
    std::lock_guard lock(mutex);
    names.push_back(name);
  }
  // Reads and empties the list under one lock, so a start noted at the same moment lands in
  // exactly one take.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(names, {});
  }
};

// A fake service: each start tracks a sleeping child, or fails once `failing`
// is set; every start is noted with its time.
struct fakeService {
  std::string name;
  startOrder* order = nullptr;
  std::atomic<bool> failing = false;
  std::atomic<bool> answering = true;
  // While set (and not answering), a check finds it too busy to let the hub in.
  std::atomic<bool> busy = false;
  std::atomic<int> busyChecks = 0;
  // While set (and not answering), a check finds it still starting.
  std::atomic<bool> starting = false;
  // While set, a check waits until it is cleared: a slow check.
  std::atomic<bool> slow = false;
  std::atomic<int> checks = 0;
  std::atomic<int> asked = 0;  // every check, answered or not
  std::mutex mutex;
  std::vector<clock::time_point> starts;

  // The time and the name are noted before the failure check, so failed attempts count as starts
  // too. The inner block releases the mutex before the child is created.
  Status start() {
    {
      std::lock_guard lock(mutex);
      starts.push_back(clock::now());
    }
    if (order) order->add(name);
    if (failing) return makeError(name + " stopped while starting on port 1");
    // Sixty seconds outlasts every wait in these tests, so a child ends only when something kills
    // it.
    auto child = track({.program = "/bin/sleep", .args = {"60"}});
    return child ? success() : Status(child.error());
  }

  checkAnswer answered() {
    ++checks;
    while (slow) std::this_thread::sleep_for(1ms);
    return checkAnswer::answered;
  }

  checkAnswer notAnswered() {
    if (starting) return checkAnswer::starting;
    if (!busy) return checkAnswer::silent;
    ++busyChecks;
    return checkAnswer::busy;
  }

  size_t startCount() {
    std::lock_guard lock(mutex);
    return starts.size();
  }

  clock::time_point startAt(size_t i) {
    std::lock_guard lock(mutex);
    return starts.at(i);
  }

  supervisedService supervised(bool isDatabase = false, bool usesDatabase = false) {
    trackedStart first = startTracked([this] { return start(); });
    EXPECT_TRUE(first.status && first.child);
    return {.watch = {.name = name,
                      .restartingDetail = name == "API backend" ? API_RESTARTING : name + "…",
                      .busyDetail = name + " busy",
                      .answers =
                          [this] {
                            ++asked;
                            return answering ? answered() : notAnswered();
                          },
                      .isDatabase = isDatabase,
                      .usesDatabase = usesDatabase},
            .step = "service",
            .failureText = name == "API backend" ? API_FAILURE : name + " failed",
            .start = [this] { return start(); },
            .child = first.child};
  }
};

class SupervisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logFd = ::open(tree.path("hub.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    setLogSink(logFd);
  }
  void TearDown() override {
    // The locals of the test body, the supervisor among them, are already destroyed here, so what
    // remains is to end the sleeping children.
    for (const auto& child : childrenSnapshot()) child->signal(SIGKILL);
    forgetChildren();
    // The sink moves to standard error before the descriptor is closed; otherwise a later log line
    // would go to a closed or reused descriptor.
    setLogSink(STDERR_FILENO);
    ::close(logFd);
  }

  std::unique_ptr<serviceSupervisor> supervise(std::vector<supervisedService> services,
                                               supervisionTimings timings = fastTimings()) {
    return std::make_unique<serviceSupervisor>(
        std::move(services), d, timings,
        [this](const std::string& event, const std::string& message, const std::string& detail) {
          std::lock_guard lock(eventsMutex);
          events.push_back(event + " | " + message + " | " + detail);
        });
  }

  std::string deskMember(const std::string& name) {
    return nlohmann::json::parse(d->status()).at(name).get<std::string>();
  }

  // Waits at most two seconds for the condition.
  template <typename Condition>
  bool eventually(Condition condition) {
    for (auto deadline = clock::now() + 2s; clock::now() < deadline;) {
      if (condition()) return true;
      std::this_thread::sleep_for(2ms);
    }
    // One more look after the deadline, for a condition that came true during the last sleep.
    return condition();
  }

  std::vector<std::string> eventList() {
    std::lock_guard lock(eventsMutex);
    return events;
  }

  std::string log() { return readFile(tree.path("hub.log")); }

  TempTree tree;
  int logFd = -1;
  std::shared_ptr<desk> d = std::make_shared<desk>(deskPhase::running, "ready", "");
  std::mutex eventsMutex;
  std::vector<std::string> events;
};

TEST_F(SupervisionTest, AnEndedServiceIsStartedAgainAfterTheBackOffWithTheDeskDetailMeanwhile) {
  fakeService api{.name = "API backend"};
  auto first = api.supervised(false, true);
  // The handle is copied before first is moved into the supervisor, so the test can still signal
  // this child.
  Child original = first.child;
  auto supervisor = supervise({std::move(first)});

  auto killedAt = clock::now();
  original->signal(SIGKILL);
  ASSERT_TRUE(eventually([&] { return deskMember("detail") == API_RESTARTING; }));
  EXPECT_EQ(deskMember("phase"), "running");
  ASSERT_TRUE(eventually([&] { return api.startCount() == 2; }));
  EXPECT_GE(api.startAt(1) - killedAt, 100ms);
  ASSERT_TRUE(eventually([&] { return deskMember("detail").empty(); }));
  EXPECT_EQ(deskMember("phase"), "running");

  // The event travels on its own task and may arrive after the desk detail has been cleared, so it
  // is awaited separately.
  ASSERT_TRUE(eventually([&] { return eventList().size() == 1; }));
  EXPECT_EQ(eventList()[0],
            "service_restarted | API backend was restarted | API backend ended (signal: killed)");
  EXPECT_NE(log().find("API backend ended (signal: killed); restarting it in 0.1 s\n"
                       "API backend is running again\n"),
            std::string::npos)
      << log();
  // The new child is watched in turn.
  supervisor->stop();
  EXPECT_EQ(api.startCount(), 2u);
}

TEST_F(SupervisionTest, AnInstallationsDetailStaysWhileAServiceIsDownAndBack) {
  d->offer("2026.12.1.1", "https://feed.invalid/a.zip", "c2ln");
  ASSERT_TRUE(d->markUpdating());
  fakeService api{.name = "API backend"};
  auto first = api.supervised();
  Child original = first.child;
  auto supervisor = supervise({std::move(first)});
  original->signal(SIGKILL);
  // The desk write of the down service comes before its restart.
  ASSERT_TRUE(eventually([&] { return api.startCount() == 2; }));
  EXPECT_EQ(deskMember("detail"), UPDATING_DETAIL);
  EXPECT_EQ(deskMember("update"), "working");
}

TEST_F(SupervisionTest, BackOffDoublesAndTheLimitGivesUpWithTheStageFailureText) {
  fakeService api{.name = "API backend"};
  auto first = api.supervised();
  Child original = first.child;
  auto supervisor = supervise({std::move(first)});
  api.failing = true;
  original->signal(SIGKILL);

  RequestQueue& gaveUp = supervisor->gaveUp();
  ASSERT_TRUE(waitAny({&gaveUp}, clock::now() + 5s).has_value()) << log();
  // Three restarts (the limit) after waits of 100, 200 and 250 (capped) ms.
  ASSERT_EQ(api.startCount(), 4u);
  const std::chrono::milliseconds waits[] = {200ms, 250ms};
  for (size_t i = 0; i < 2; ++i) EXPECT_GE(api.startAt(i + 2) - api.startAt(i + 1), waits[i]);

  auto failure = supervisor->failure();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->step, "service");
  EXPECT_EQ(failure->failureText, API_FAILURE);
  const std::string giveUp =
      "API backend could not be restarted: API backend stopped while starting on port 1; it was "
      "restarted 3 times within 10 s, giving up";
  EXPECT_EQ(failure->error.text, giveUp);
  EXPECT_NE(log().find(giveUp + "\n"), std::string::npos) << log();
  // One event per restart, sent on tasks of their own, and the give-up's.
  ASSERT_TRUE(eventually([&] { return eventList().size() == 4; }));
  auto sent = eventList();
  EXPECT_EQ(std::count(sent.begin(), sent.end(),
                       "service_restarted | API backend could not be restarted | API backend ended "
                       "(signal: killed)\nrestart failed: API backend stopped while starting on "
                       "port 1"),
            1);
  EXPECT_EQ(std::count(sent.begin(), sent.end(),
                       "service_failed | API backend keeps failing | " + giveUp),
            1);
  // The watch is over: nothing more is started.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(api.startCount(), 4u);
}

// A full disk is waited out: restarts that fail for want of space never give
// up, the desk tells what to do, and once there is room the service is back
// by itself.
TEST_F(SupervisionTest, AServiceDownForWantOfSpaceIsWaitedOutAndComesBackByItself) {
  fakeService api{.name = "API backend"};
  auto first = api.supervised();
  std::atomic<bool> full = true;
  first.watch.causeOf = [&full](const std::string&) {
    return full ? downCause::noSpace : downCause::failed;
  };
  Child original = first.child;
  supervisionTimings timings = fastTimings();
  timings.noSpaceRetry = 20ms;
  auto supervisor = supervise({std::move(first)}, timings);
  api.failing = true;
  original->signal(SIGKILL);

  size_t pastTheLimit = static_cast<size_t>(timings.restartLimit) + 3;
  ASSERT_TRUE(eventually([&] { return api.startCount() > pastTheLimit; })) << log();
  EXPECT_FALSE(supervisor->gaveUp().take()) << log();
  EXPECT_EQ(deskMember("detail"), DISK_FULL_DETAIL);
  EXPECT_EQ(deskMember("phase"), "running");

  full = false;
  api.failing = false;
  ASSERT_TRUE(eventually([&] { return deskMember("detail").empty(); })) << log();
  EXPECT_FALSE(supervisor->gaveUp().take());
}

TEST_F(SupervisionTest, AServiceThatMissesThreeChecksInARowIsKilledAndStartedAgain) {
  fakeService web{.name = "web frontend"};
  auto first = web.supervised();
  Child original = first.child;
  auto supervisor = supervise({std::move(first)});

  // Two misses and an answer reset the count: nothing happens.
  web.answering = false;
  // The log line marks the moment after the second miss; the answer must be back before the third
  // check, 40 ms later.
  ASSERT_TRUE(eventually([&] { return log().find("(2 of 3)") != std::string::npos; }));
  web.answering = true;
  // Five check intervals, enough for a mistaken kill to show.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(web.startCount(), 1u);
  EXPECT_FALSE(original->reaped());

  web.answering = false;
  ASSERT_TRUE(eventually([&] { return original->reaped(); }));
  EXPECT_EQ(original->exitText(), "signal: killed");
  // Answers must resume before the new child is checked, or it would collect misses of its own.
  web.answering = true;
  ASSERT_TRUE(eventually([&] { return web.startCount() == 2; }));
  EXPECT_NE(log().find("web frontend did not answer 3 checks in a row; killed; restarting it in "
                       "0.1 s\n"),
            std::string::npos)
      << log();
}

// A busy clinic's requests through the front door tell that the service
// answers: it gets no check request of its own while they come.
TEST_F(SupervisionTest, RealAnswersWithinTheCheckPeriodStandForTheChecks) {
  fakeService web{.name = "web frontend"};
  auto first = web.supervised();
  std::atomic<bool> traffic = true;
  std::atomic<int> looked = 0;
  first.watch.lastRealAnswer = [&]() -> std::optional<supervisionClock::time_point> {
    ++looked;
    if (!traffic) return std::nullopt;
    return supervisionClock::now();
  };
  Child original = first.child;
  web.answering = false;  // a check of its own would be missed
  auto supervisor = supervise({std::move(first)});

  ASSERT_TRUE(eventually([&] { return looked > 3 * HANG_STRIKES; }));
  EXPECT_EQ(web.asked, 0);
  EXPECT_FALSE(original->reaped());
  EXPECT_EQ(log().find("did not answer"), std::string::npos) << log();

  // Without traffic the checks ask again, and miss.
  traffic = false;
  ASSERT_TRUE(eventually([&] { return original->reaped(); })) << log();
  EXPECT_GE(web.asked, HANG_STRIKES);
}

// A database server that answers its status and its port but lets no one in
// (a full disk, a crash loop) is not running again until the hub's own login
// passes; each such attempt ends that server.
TEST_F(SupervisionTest, ARestartedDatabaseIsUpOnlyOnceItLetsTheHubIn) {
  fakeService database{.name = "PostgreSQL"};
  auto first = database.supervised(true);
  first.watch.upOnlyOnceAnswered = true;
  Child original = first.child;
  supervisionTimings timings = fastTimings();
  timings.restartAnswerLimit = 100ms;
  timings.restartLimit = 100;  // no give-up while the test looks
  auto supervisor = supervise({std::move(first)}, timings);

  // One still recovering is left to finish.
  database.answering = false;
  database.starting = true;
  original->signal(SIGKILL);
  ASSERT_TRUE(eventually([&] {
    return log().find("PostgreSQL could not be restarted: it was still starting after 0.1 s") !=
           std::string::npos;
  })) << log();

  database.starting = false;
  const std::string refused =
      "PostgreSQL could not be restarted: it did not let the hub in within 0.1 s; restarting it in";
  ASSERT_TRUE(eventually([&] { return log().find(refused) != std::string::npos; })) << log();
  EXPECT_EQ(log().find("PostgreSQL is running again"), std::string::npos) << log();
  EXPECT_EQ(deskMember("detail"), "PostgreSQL…");
  // The server that refused was ended, not left holding the port.
  EXPECT_TRUE(eventually([&] {
    auto children = childrenSnapshot();
    return std::all_of(children.begin(), children.end(),
                       [](const Child& child) { return child->reaped(); });
  }));

  database.answering = true;
  ASSERT_TRUE(eventually([&] {
    return log().find("PostgreSQL is running again\n") != std::string::npos;
  })) << log();
  ASSERT_TRUE(eventually([&] { return deskMember("detail").empty(); }));
  EXPECT_FALSE(supervisor->gaveUp().take());
}

TEST_F(SupervisionTest, AServiceTooBusyToLetTheHubInIsWaitedOutWithTheDeskTold) {
  fakeService database{.name = "PostgreSQL"};
  auto first = database.supervised(true);
  Child original = first.child;
  auto supervisor = supervise({std::move(first)});

  database.busy = true;
  database.answering = false;
  ASSERT_TRUE(eventually([&] { return database.busyChecks > 2 * HANG_STRIKES; }));
  EXPECT_EQ(deskMember("detail"), "PostgreSQL busy");
  EXPECT_FALSE(original->reaped());
  EXPECT_EQ(database.startCount(), 1u);
  EXPECT_NE(log().find("PostgreSQL is too busy to let the hub in; waiting\n"), std::string::npos);
  EXPECT_EQ(log().find("did not answer"), std::string::npos) << log();

  database.answering = true;
  ASSERT_TRUE(eventually([&] { return deskMember("detail").empty(); }));
  EXPECT_EQ(deskMember("phase"), "running");
}

TEST_F(SupervisionTest, ASlowCheckOfOneServiceDelaysNoOtherServicesChecks) {
  fakeService db{.name = "PostgreSQL"};
  fakeService web{.name = "web frontend"};
  db.slow = true;
  auto supervisor = supervise({db.supervised(true), web.supervised()});
  bool overlapped = eventually([&] { return db.checks == 1 && web.checks >= 3; });
  db.slow = false;  // before any assertion can end the test: the watch waits for its checks
  ASSERT_TRUE(overlapped) << db.checks << " " << web.checks;
  ASSERT_TRUE(eventually([&] { return db.checks >= 2; }));
  EXPECT_EQ(log().find("did not answer"), std::string::npos) << log();
  EXPECT_EQ(db.startCount() + web.startCount(), 2u);
}

TEST_F(SupervisionTest, TheDatabaseComesBackFirstAndTheServicesThatUseItAfterIt) {
  startOrder order;
  fakeService db{.name = "PostgreSQL", .order = &order};
  fakeService rest{.name = "PostgREST", .order = &order};
  fakeService web{.name = "web frontend", .order = &order};
  auto dbService = db.supervised(true);
  auto restService = rest.supervised(false, true);
  Child database = dbService.child, postgrest = restService.child;
  // Drops the first starts, so that later lists hold restarts only.
  order.take();
  auto supervisor = supervise({std::move(dbService), std::move(restService), web.supervised()});
  // web.supervised() ran while the argument list above was built and noted one more first start,
  // which is dropped here.
  order.take();

  // Both end; PostgREST waits for the database although its own back-off is
  // over first.
  db.failing = true;
  database->signal(SIGKILL);
  postgrest->signal(SIGKILL);
  // The second start is the database's failed restart. PostgREST must still be at its first start
  // then, held back by the database.
  ASSERT_TRUE(eventually([&] { return db.startCount() == 2; }));
  EXPECT_EQ(rest.startCount(), 1u);
  db.failing = false;
  ASSERT_TRUE(eventually([&] { return rest.startCount() == 2 && deskMember("detail").empty(); }));
  supervisor->stop();
  // PostgreSQL appears twice, for the failed restart and the successful one. The web frontend is
  // absent because it neither ended nor uses the database.
  EXPECT_EQ(order.take(), (std::vector<std::string>{"PostgreSQL", "PostgreSQL", "PostgREST"}));

  // A database that comes back while its users still run takes them along.
  dbService = db.supervised(true);
  database = dbService.child;
  auto again = supervise({std::move(dbService), rest.supervised(false, true), web.supervised()});
  order.take();
  database->signal(SIGKILL);
  // rest had two starts, and supervised() just made the third, so the fourth is the one the
  // database's return causes.
  ASSERT_TRUE(eventually([&] { return rest.startCount() == 4; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(order.take(), (std::vector<std::string>{"PostgreSQL", "PostgREST"}));
  EXPECT_NE(log().find("restarting PostgREST after the database\n"), std::string::npos);
}

TEST_F(SupervisionTest, StopDuringABackOffReturnsAtOnceAndStartsNothing) {
  fakeService api{.name = "API backend"};
  auto first = api.supervised();
  Child original = first.child;
  // Built without supervise() to get a first wait of 10 s: stop() can return within 200 ms only by
  // cutting that wait short.
  auto supervisor = std::make_unique<serviceSupervisor>(
      std::vector<supervisedService>{std::move(first)}, d,
      supervisionTimings{.watchInterval = 10ms, .backoffFirst = 10s}, nullptr);
  original->signal(SIGKILL);
  ASSERT_TRUE(eventually([&] { return deskMember("detail") == API_RESTARTING; }));
  auto stopAt = clock::now();
  supervisor->stop();
  EXPECT_LT(clock::now() - stopAt, 200ms);
  EXPECT_EQ(api.startCount(), 1u);
}

TEST_F(SupervisionTest, ChildrenEndedByStopAllAreNotBroughtBack) {
  fakeService api{.name = "API backend"};
  auto supervisor = supervise({api.supervised()});
  stopAll();  // what the update installer does before it swaps the program
  // Three times the first wait of 100 ms, so a restart would have happened by now.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(api.startCount(), 1u);
  EXPECT_EQ(deskMember("detail"), "");
  EXPECT_TRUE(eventList().empty());
}

}  // namespace
}  // namespace zorvin
