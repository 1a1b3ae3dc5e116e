#include "app/hub_parts.h"

#include <memory>

#include "app/disk_watch.h"
#include "app/failure_report.h"
#include "app/superuser_report.h"
#include "backup/before_upgrade.h"
#include "backup/keeper.h"
#include "backup/restore.h"
#include "backup/scheduler.h"
#include "backup/take.h"
#include "base/tcp.h"
#include "core/answer_record.h"
#include "core/children.h"
#include "core/no_space.h"
#include "db/answer_session.h"
#include "db/cluster.h"
#include "db/keys.h"
#include "db/postmaster.h"
#include "db/schema.h"
#include "db/seal.h"
#include "db/upgrade.h"
#include "db/upgrade_aftercare.h"
#include "frontdoor/clinic_port.h"
#include "frontdoor/front_door.h"
#include "frontdoor/network.h"
#include "frontdoor/status_window.h"
#include "services/api.h"
#include "services/cloud.h"
#include "services/postgrest.h"
#include "services/web.h"
#include "update/install.h"
#include "update/unfinished_install.h"
#include "update/watcher.h"

namespace zorvin {
namespace {

// The tracked children first, so that nothing still uses the cluster.
void stopServices(const layout& l) {
  stopAll();
  stopCluster(l);
}

void reportBackupEvent(const layout& l, const std::string& event, const std::string& message,
                       const std::string& detail) {
  reportEvent(event, message, detail, l);
}

backupEventSink backupReport(const layout& l) {
  return [l](const std::string& event, const std::string& message, const std::string& detail) {
    reportBackupEvent(l, event, message, detail);
  };
}

backupSite siteOf(const layout& l) {
  return {l, readPorts().pg};
}

// The layout the backup routes act on: the running one, else the one a start
// would find (a hub whose start failed can still be restored).
std::optional<layout> backupLayout() {
  if (auto active = activeLayout()) return active;
  auto found = findLayout();
  if (!found) return std::nullopt;
  return *found;
}

// The front door's backup routes.
void addBackupRoutes(frontDoorOptions* options) {
  options->backupStatus = [](bool thisComputer) {
    auto l = backupLayout();
    return l ? backupStatusDocument(siteOf(*l), thisComputer) : std::string("{}\n");
  };
  options->backUpNow = [] {
    auto l = backupLayout();
    return l && startBackup(siteOf(*l), "manual", backupReport(*l));
  };
  options->restore = [](const std::string& name, desk& d) {
    auto l = backupLayout();
    if (!l) return 404;
    runningRestore running{
        .hooks = {.stopServices = [l = *l] { stopServices(l); },
                  .startDatabase = [l = *l] { return startPostgres(readPorts().pg, l); }},
        .restartServices = restartServices,
        .report = backupReport(*l)};
    switch (startRestore(siteOf(*l), name, d, std::move(running))) {
      case restoreStart::started:
        return 202;
      case restoreStart::busy:
        return 409;
      case restoreStart::unknown:
        return 404;
    }
    return 404;
  };
}

// What an installation acts on: the services of the layout, and the run
// loop that brings them back after a failed exchange. The clinic is backed
// up right before the services stop for the exchange.
runningHub installTarget(const layout& l) {
  return runningHub{
      .stopServices =
          [l] {
            (void)backUpNow(siteOf(l), BEFORE_UPDATE_REASON, backupReport(l), true);
            stopServices(l);
          },
      .restartServices = restartServices,
      .dataDir = l.data,
      .hubPort = readPorts().hub,
      .installed = l,
  };
}

std::string localURL(int port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

checkAnswer answeredIf(bool answered) {
  return answered ? checkAnswer::answered : checkAnswer::silent;
}

// The answer check of a service that speaks HTTP: any answer at all will do.
std::function<checkAnswer()> answersHTTP(int port) {
  return [port] {
    return answeredIf(tcpAnswers("127.0.0.1", port,
                                 "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                                 HANG_PROBE_TIMEOUT));
  };
}

// A service down for want of disk space is waited out, never given up on.
std::function<downCause(const std::string&)> noSpaceCause(const layout& l) {
  return [l](const std::string& what) {
    return lacksSpace(l, what) ? downCause::noSpace : downCause::failed;
  };
}

serviceWatch databaseWatch(int pgPort, const layout& l) {
  auto session = std::make_shared<answerSession>(pgPort, l);
  return {
      .name = "PostgreSQL",
      .restartingDetail = "نعيد تشغيل قاعدة البيانات…",
      .busyDetail = "قاعدة البيانات مشغولة باتصالات كثيرة الآن، وينتظر Zorvin أن تفرغ دون أن يوقفها. "
                    "إن طال ذلك فافصل الأجهزة الغريبة عن شبكة العيادة.",
      .answers = [session] { return session->check(HANG_PROBE_TIMEOUT); },
      .upOnlyOnceAnswered = true,
      .causeOf = noSpaceCause(l),
      .processId = [l] { return clusterServerPid(clusterDir(l)); },
      .isDatabase = true};
}

// A service behind the front door: the answers it gave there stand for its
// checks.
serviceWatch httpWatch(std::string name, std::string restartingDetail, int port, bool usesDatabase,
                       const layout& l, const std::shared_ptr<upstreamAnswers>& answers,
                       answerRecord upstreamAnswers::*record) {
  return {.name = std::move(name),
          .restartingDetail = std::move(restartingDetail),
          .answers = answersHTTP(port),
          .lastRealAnswer = [answers, record] { return (*answers.*record).lastAnswer(); },
          .causeOf = noSpaceCause(l),
          .usesDatabase = usesDatabase};
}

Result<std::function<void()>> openFrontDoor(const hubPorts& ports, std::shared_ptr<desk> d,
                                            std::shared_ptr<upstreamAnswers> answers) {
  auto server = frontDoorServer::listen(ports.hub);
  if (!server) return server.error();
  frontDoorOptions options;
  options.checkedListenersOnly = true;
  options.answers = std::move(answers);
  addBackupRoutes(&options);
  options.applyUpdate = [](desk& shared) {
    applyUpdate(shared, installTarget(activeLayout().value_or(layout{})));
  };
  // The hub never ends leaving its database server behind.
  options.beforeExit = [] {
    if (auto l = findLayout()) endClusterServer(*l);
  };
  (*server)->serve(newFrontDoor(localURL(ports.api), localURL(ports.web), localURL(ports.rest),
                                std::move(d), options));
  std::shared_ptr<frontDoorServer> running = std::move(*server);
  return std::function<void()>([running] { running->close(); });
}

constexpr const char* DATABASE_PROGRESS = "نشغّل قاعدة البيانات داخل Zorvin";
constexpr const char* DATABASE_FAILURE = "تعذّر تشغيل قاعدة البيانات. اضغط إعادة المحاولة.";

// Before the server starts, the cluster is brought to the tree's major
// version; the desk shows the step "upgrade" only while an upgrade runs.
startStage upgradeStage(const layout& l, const stepSink& show) {
  auto failureText = std::make_shared<std::string>();
  auto progress = [show](const std::string& detail) { show(UPGRADE_STEP, detail); };
  upgradeHooks hooks{
      .progress = progress,
      .roomBeforeUpgrade =
          [l](std::uint64_t clusterBytes) { return backupRoomInData(l, clusterBytes); },
      .beforeUpgrade =
          [l, progress](const layout& oldPrograms) {
            return backUpBeforeUpgrade(oldPrograms, readPorts().pg, backupReport(l), progress);
          },
  };
  return startStage{
      .step = "database",
      .progress = DATABASE_PROGRESS,
      .failureText = DATABASE_FAILURE,
      .operation = [l, hooks,
                    failureText] { return matchClusterToTree(l, hooks, failureText.get()); },
      .failureTextNow = [failureText] { return *failureText; },
  };
}

// Once every service runs: what follows an upgrade.
startStage upgradeAftercareStage(const layout& l, const hubPorts& ports) {
  return startStage{.operation = [l, ports] {
    afterClusterRuns(ports.pg, l,
                     std::chrono::seconds(integerSetting("ZORVIN_UPGRADE_KEEP_SECONDS")));
    return success();
  }};
}

// The start sequence: each stage shows its step, runs, and on failure gives
// the text the desk shows for it. PostgREST, the API backend and the web
// frontend need only the sealed database: they start at once, so the cloud
// settings that the API backend gets are read before them.
std::vector<startStage> hubStartSequence(const layout& l, const hubPorts& ports,
                                         const stepSink& show,
                                         const std::shared_ptr<upstreamAnswers>& answers) {
  // Filled by the cloud stage, read by the API stage.
  auto cloud = std::make_shared<cloudSettings>();
  return {
      {"device", "نجهّز هذا الجهاز", "تعذّر تجهيز هذا الجهاز. اضغط إعادة المحاولة.",
       [l] {
         // A restore or verification that a kill or a power cut interrupted
         // is finished or undone first: the keys and the cluster may be
         // half exchanged.
         if (Status settled = settleRestore(l); !settled) return settled;
         removeLeftScratch(l);
         // So is an update's watch, which the previous version then takes up.
         settleInstallRecord(l.data);
         return ensureKey(l.data);
       }},
      upgradeStage(l, show),
      {"database", DATABASE_PROGRESS, DATABASE_FAILURE,
       [l, ports] { return startPostgres(ports.pg, l); }, databaseWatch(ports.pg, l)},
      {"", "", "تعذّر تجهيز بيانات العيادة. اضغط إعادة المحاولة.",
       [l, ports] { return ensureLocalAuth(ports.pg, l); }},
      {"data", "نجهّز بيانات العيادة", "تعذّر تجهيز بيانات العيادة. اضغط إعادة المحاولة.",
       [l, ports] { return ensureSchema(ports.pg, l); }},
      {"data", "نقفل قاعدة البيانات", "تعذّر قفل قاعدة البيانات. اضغط إعادة المحاولة.",
       [l, ports] {
         return sealDatabase(ports.pg, l, [l](const std::vector<std::string>& names) {
           reportOtherSuperusers(names, l);
         });
       }},
      {"", "", "",
       [l, cloud] {
         *cloud = cloudFromEnv(l);
         return success();
       }},
      {"service", "نفتح قاعدة البيانات للعيادة", "تعذّر فتح قاعدة البيانات. اضغط إعادة المحاولة.",
       [l, ports] { return startPostgREST(ports.pg, ports.rest, l); },
       httpWatch("PostgREST", "نعيد فتح قاعدة البيانات للعيادة…", ports.rest, true, l, answers,
                 &upstreamAnswers::rest),
       true},
      {"service", "نشغّل الخدمة", "تعذّر تشغيل الخدمة. اضغط إعادة المحاولة.",
       [l, ports, cloud] {
         return startAPI(ports.api, ports.hub, ports.pg, cloud->url, cloud->anonKey, l);
       },
       httpWatch("API backend", "نعيد تشغيل خدمة العيادة…", ports.api, true, l, answers,
                 &upstreamAnswers::api),
       true},
      {"clinic", "نحدد دور هذا الكمبيوتر", "تعذّر فتح شاشة العيادة. اضغط إعادة المحاولة.",
       [l, ports] { return startWeb(ports.web, ports.hub, l); },
       httpWatch("web frontend", "نعيد تشغيل شاشة العيادة…", ports.web, false, l, answers,
                 &upstreamAnswers::web),
       true},
      upgradeAftercareStage(l, ports),
  };
}

}  // namespace

runParts hubRunParts() {
  runParts parts;
  // What the front door sees the services answer, for their supervision.
  auto answers = std::make_shared<upstreamAnswers>();
  parts.openFrontDoor = [answers](const hubPorts& ports, std::shared_ptr<desk> d) {
    return openFrontDoor(ports, std::move(d), answers);
  };
  parts.redirectClinicPort = [](int hubPort) { redirectClinicPort(CLINIC_PORT, hubPort); };
  parts.openDesk = openDesk;
  parts.startSequence = [answers](const layout& l, const hubPorts& ports, const stepSink& show) {
    return hubStartSequence(l, ports, show, answers);
  };
  parts.reportFailure = [](const std::string& failureText, const Error& error, const layout& l) {
    return reportFailure(failureText, error, l);
  };
  parts.diagnose = [](const std::string& step, const Error& error, const layout& l,
                      const hubPorts& ports) {
    // postgres.log holds the FATAL lines of earlier runs too: it speaks for
    // this failure only when the server itself did not start or come back.
    bool server = step == "database" &&
                  (error.text.find("postgres: ") != std::string::npos ||
                   error.text.find("timed out waiting for 127.0.0.1:" + std::to_string(ports.pg)) !=
                       std::string::npos);
    noteIfNoSpace(error.text);
    return diagnoseFailure(failureFactsOf(error.text, l, ports, server));
  };
  parts.reportServiceEvent = reportEvent;
  parts.advertise = advertise;
  parts.watchUpdates = [](std::shared_ptr<desk> d, layout l) {
    watchUpdates(*d, installTarget(l));
  };
  parts.keepBackups = [](layout l) { keepBackingUp(siteOf(l), backupReport(l)); };
  parts.lanURL = lanURL;
  // The hub's stop and a retry also stop the servers of a verification or
  // a restore's build; a restore and an update stop the services alone, as
  // their backup has ended by then.
  parts.stopServices = [](const layout& l) {
    stopServices(l);
    stopBackupServers(l);
  };
  parts.watchDisk = [](std::shared_ptr<desk> d, const layout& l) -> std::shared_ptr<void> {
    return std::make_shared<diskWatch>(
        l, std::move(d),
        [l](const std::string& event, const std::string& message, const std::string& detail) {
          reportEvent(event, message, detail, l);
        });
  };
  return parts;
}

Status run() {
  return runWith(hubRunParts());
}

}  // namespace zorvin
