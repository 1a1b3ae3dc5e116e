#include "update/watcher.h"

#include <thread>

#include "update/bundle.h"
#include "update/install.h"

namespace zorvin {

void watchUpdates(desk& d, std::function<void()> stopServices) {
  watchUpdatesWith(d, hubWatchPlan(std::move(stopServices)));
}

watchPlan hubWatchPlan(std::function<void()> stopServices) {
  return watchPlan{
      .wait = [](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); },
      .bundle = appBundlePath,
      .look = lookForUpdate,
      .install = [stopServices](desk& d) { applyUpdate(d, stopServices); },
  };
}

void watchUpdatesWith(desk& d, const watchPlan& plan) {
  if (plan.bundle().empty()) return;
  plan.wait(plan.firstCheckDelay);
  for (int check = 0; !plan.checks || check < *plan.checks; ++check) {
    updateOffer offer = plan.look();
    if (!offer.version.empty() && !offer.fileURL.empty()) {
      d.offer(offer.version, offer.fileURL, offer.signature);
      plan.wait(plan.installDelay);
      plan.install(d);
    }
    plan.wait(plan.checkInterval);
  }
}

}  // namespace zorvin
