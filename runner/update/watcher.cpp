/*
 * Looks for an update, offers it, waits, installs it and waits again, with each action taken from
 * a watchPlan so that the loop itself holds no real clock or feed.
 */
#include "update/watcher.h"

#include <thread>

#include "base/log.h"
#include "update/bundle.h"
#include "update/install.h"
#include "update/revert.h"
#include "update/verify.h"

namespace zorvin {

void watchUpdates(desk& d, const runningHub& hub) {
  watchUpdatesWith(d, hubWatchPlan(hub));
}

watchPlan hubWatchPlan(const runningHub& hub) {
  return watchPlan{
      .wait = [](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); },
      .bundle = appBundlePath,
      .key = trustedUpdateKey,
      .look = lookForUpdate,
      .install = [hub](desk& d) { applyUpdate(d, hub); },
      .reverted = [dataDir = hub.dataDir](
                      const std::string& version) { return wasReverted(dataDir, version); },
  };
}

void watchUpdatesWith(desk& d, const watchPlan& plan) {
  if (plan.bundle().empty()) return;
  if (plan.key().empty()) {
    logLine("updates are off: this build has no update key");
    return;
  }
  plan.wait(plan.firstCheckDelay);
  // Without a limit this never ends; a limit of 2 looks twice and still waits after the second
  // look.
  for (int check = 0; !plan.checks || check < *plan.checks; ++check) {
    updateOffer offer = plan.look();
    if (!offer.version.empty() && !offer.fileURL.empty() && !plan.reverted(offer.version)) {
      d.offer(offer.version, offer.fileURL, offer.signature);
      plan.wait(plan.installDelay);
      plan.install(d);
    }
    plan.wait(plan.checkInterval);
  }
}

}  // namespace zorvin
