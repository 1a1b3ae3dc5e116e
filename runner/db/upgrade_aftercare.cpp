/*
 * Acts on the upgrade record once the server runs on the new cluster. The calling thread stamps
 * the first running time, then may start one detached thread for the statistics, and either
 * removes the old cluster itself or leaves that to a second thread that sleeps until it is due.
 * The record on disk is what they share: it is read again before a field is noted or anything is
 * deleted, and a step other than upgraded ends the work.
 */
#include "db/upgrade_aftercare.h"

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <thread>

#include "base/log.h"
#include "base/paths.h"
#include "base/spawn.h"
#include "core/process_state.h"
#include "db/pgenv.h"
#include "db/private_file.h"
#include "db/secret.h"
#include "db/upgrade.h"
#include "db/upgrade_record.h"

namespace zorvin {
namespace {

constexpr const char* ANALYZE_PASSWORD_FILE = ".analyze-pgpass";

// One background task of each kind per process, whatever the retries.
std::atomic<bool> analyzing{false};
std::atomic<bool> cleanupWaiting{false};

long long now() {
  return static_cast<long long>(std::time(nullptr));
}

// The record changed under the lock of nobody else: only the start
// sequence's task and these background tasks write it, one field each.
void noteAnalyzed(const std::string& dataDir) {
  // vacuumdb may have run for long, so the record is read anew here; one already removed by then
  // is not written back.
  auto record = readUpgradeRecord(dataDir);
  if (!record || !*record || (*record)->step != upgradeStep::upgraded) return;
  (*record)->analyzed = true;
  if (auto written = writeUpgradeRecord(dataDir, **record); !written) {
    logLine("upgrade statistics: " + written.error().text);
  }
}

void analyze(int port, const layout& l) {
  auto secret = dbSecret(l.data);
  if (!secret) return logLine("upgrade statistics: " + secret.error().text);
  std::string passwordFile = joinPath({l.data, ANALYZE_PASSWORD_FILE});
  // The password reaches vacuumdb through this file, named in PGPASSFILE, and not through its
  // arguments. With -w a refused password is a failure, not a prompt that nobody could answer.
  if (auto written = writePrivateFile(passwordFile, passwordFileLine("postgres", *secret));
      !written) {
    return logLine("upgrade statistics: " + written.error().text);
  }
  EnvList env = pgEnv(l);
  env.push_back("PGPASSFILE=" + passwordFile);
  Command vacuumdb{.program = joinPath({l.pgBin, "vacuumdb"}),
                   .args = {"--all", "--analyze-in-stages", "-w", "-h", "127.0.0.1", "-p",
                            std::to_string(port), "-U", "postgres"},
                   .env = std::move(env),
                   .dir = l.pgBin,
                   .outputFd = childOutput()};
  Status ran = runCommand(vacuumdb);
  ::unlink(passwordFile.c_str());
  // Returning here leaves analyzed false, so a later start runs all the stages again.
  if (!ran) return logLine("upgrade statistics: vacuumdb: " + ran.error().text);
  logLine("the planner's statistics are rebuilt after the upgrade");
  noteAnalyzed(l.data);
}

void removeKept(const layout& l) {
  auto record = readUpgradeRecord(l.data);
  if (!record || !*record || (*record)->step != upgradeStep::upgraded) return;
  std::error_code failure;
  std::string old = oldClusterDir(l.data, (*record)->fromMajor);
  // The record goes last because it holds what both paths come from: after a failure or a crash
  // the next call finds it and repeats the removal, and remove_all takes a missing path as
  // success.
  std::filesystem::remove_all(old, failure);
  if (!failure) std::filesystem::remove_all((*record)->oldPrograms, failure);
  if (failure) return logLine("upgrade clean-up: " + failure.message());
  if (auto removed = removeUpgradeRecord(l.data); !removed) {
    return logLine("upgrade clean-up: " + removed.error().text);
  }
  logLine("the upgraded cluster has run its keep period: removed " + old + " and " +
          (*record)->oldPrograms);
}

}  // namespace

void afterClusterRuns(int port, const layout& l, std::chrono::seconds keepPeriod) {
  auto record = readUpgradeRecord(l.data);
  if (!record) return logLine("upgrade record: " + record.error().text);
  if (!*record || (*record)->step != upgradeStep::upgraded) return;
  if ((*record)->runningSince == 0) {
    (*record)->runningSince = now();
    if (auto written = writeUpgradeRecord(l.data, **record); !written) {
      return logLine("upgrade record: " + written.error().text);
    }
    logLine("the upgraded cluster runs; the old one and the old programs stay until " +
            std::to_string(keepPeriod.count() / 3600 / 24) + " days from now: " +
            oldClusterDir(l.data, (*record)->fromMajor) + ", " + (*record)->oldPrograms);
  }
  // exchange gives the old value, so only the call that turns false into true starts a thread. The
  // thread copies port and l because it outlives this call.
  if (!(*record)->analyzed && !analyzing.exchange(true)) {
    std::thread([port, l] {
      analyze(port, l);
      analyzing = false;
    }).detach();
  }
  // Counted from the stored first run, not from this start: with 14 days kept, a restart on day 10
  // waits only the remaining 4.
  long long due = (*record)->runningSince + keepPeriod.count();
  if (now() >= due) return removeKept(l);
  if (cleanupWaiting.exchange(true)) return;
  std::thread([l, due] {
    while (now() < due) std::this_thread::sleep_for(std::chrono::seconds(due - now()));
    removeKept(l);
    cleanupWaiting = false;
  }).detach();
}

}  // namespace zorvin
