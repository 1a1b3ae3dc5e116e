/*
 * Runs the backups in an endless loop: work out the due time, sleep, back up. The result of a
 * backup is ignored, so a failed one waits for the next nightly time.
 */
#include "backup/scheduler.h"

#include <ctime>
#include <optional>
#include <thread>

#include "backup/catalog.h"
#include "backup/place.h"
#include "backup/schedule.h"
#include "core/settings.h"

namespace zorvin {
namespace {

// Returns the first verified entry, and so relies on listBackups giving the newest first.
std::optional<std::time_t> newestVerified(const backupSite& site) {
  backupPlace place = chooseBackupPlace(site.l.data, textSetting("ZORVIN_BACKUP_DIR"));
  for (const backupEntry& entry : listBackups(place.dir)) {
    if (entry.state == backupState::verified) return entry.manifest.taken;
  }
  return std::nullopt;
}

// Short sleeps against the wall clock notice a changed clock, which one long sleep would miss.
void sleepUntil(std::time_t due) {
  while (std::time(nullptr) < due) std::this_thread::sleep_for(BACKUP_CLOCK_CHECK);
}

}  // namespace

void keepBackingUp(const backupSite& site, const backupEventSink& report) {
  bool justStarted = true;
  for (;;) {
    std::time_t due = nextBackupDue(std::time(nullptr), newestVerified(site), justStarted);
    // A stale start at 01:58 is due at 02:03, after the nightly 02:00, and so counts as "nightly".
    const char* reason = justStarted && due < nextNightly(std::time(nullptr)) ? "start" : "nightly";
    justStarted = false;
    sleepUntil(due);
    (void)backUpNow(site, reason, report);
  }
}

}  // namespace zorvin
