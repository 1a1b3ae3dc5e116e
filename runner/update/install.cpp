#include "update/install.h"

#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "base/log.h"
#include "base/paths.h"
#include "base/settings_table.h"
#include "build_settings.h"
#include "core/process_state.h"
#include "update/bundle.h"
#include "update/download.h"
#include "update/extract.h"
#include "update/keep_programs.h"
#include "update/relaunch.h"
#include "update/swap.h"
#include "update/verify.h"

namespace zorvin {
namespace {

constexpr std::string_view ARCHIVE_SUFFIX = ".zip";

// Runs an action when the scope ends, unless the process ends first.
class onExit {
 public:
  explicit onExit(std::function<void()> action) : action_(std::move(action)) {}
  ~onExit() { action_(); }
  onExit(const onExit&) = delete;
  onExit& operator=(const onExit&) = delete;

 private:
  std::function<void()> action_;
};

// What an installation leaves in the temporary directory: removed on every
// way out, and before the relaunch, which ends the process.
class downloadedFiles {
 public:
  downloadedFiles() = default;
  ~downloadedFiles() { remove(); }
  downloadedFiles(const downloadedFiles&) = delete;
  downloadedFiles& operator=(const downloadedFiles&) = delete;

  void keepArchive(std::string path) { archive_ = std::move(path); }
  void keepFolder(std::string path) { folder_ = std::move(path); }

  void remove() {
    if (!archive_.empty()) ::unlink(archive_.c_str());
    if (!folder_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(folder_, ignored);
    }
    archive_.clear();
    folder_.clear();
  }

 private:
  std::string archive_;
  std::string folder_;
};

Result<std::string> recordInstall(const installActions& actions, const std::string& version,
                                  const std::string& running) {
  return writeInstallRecord(actions.dataDir,
                            installRecord{
                                .version = version,
                                .fromVersion = hubVersion,
                                .bundle = running,
                                .previous = running + std::string(PREVIOUS_SUFFIX),
                                .installedAt = static_cast<long long>(std::time(nullptr)),
                                .healthLimit = actions.healthLimit,
                                .hubPort = actions.hubPort,
                            });
}

// Tests shorten the time the new version gets to reach "running".
std::chrono::milliseconds healthLimit() {
  std::int64_t test = integerSetting("ZORVIN_TEST_HEALTH_LIMIT_SECONDS");
  return test > 0 ? std::chrono::seconds(test) : HEALTH_LIMIT;
}

void fail(desk& d, std::string_view logPrefix, const Error& error, std::string_view detail) {
  logLine(std::string(logPrefix) + error.text);
  d.finishUpdate(std::string(detail));
}

// Everything after the desk accepted the installation.
void install(desk& d, const installActions& actions) {
  // An offer renewed between these reads can only make the check fail.
  std::string url = d.pendingURL();
  std::string version = d.pendingVersion();
  std::string signature = d.pendingSignature();
  // Nothing to fetch, or no bundle to replace: the desk keeps its sentence.
  std::string running = url.empty() ? "" : appBundlePath();
  if (running.empty()) {
    d.finishUpdate("");
    return;
  }
  // Whatever a program without a key fetched, it could not check it.
  if (trustedUpdateKey().empty()) {
    return fail(d, "update verify: ", makeError("this build has no update key"),
                PREPARE_FAILED_DETAIL);
  }

  downloadedFiles files;
  auto archive = downloadUpdate(url, ARCHIVE_SUFFIX, actions.sizeLimit);
  if (!archive) return fail(d, "update download: ", archive.error(), DOWNLOAD_FAILED_DETAIL);
  files.keepArchive(*archive);

  // Nothing from the archive is looked at before the vendor's signature holds.
  if (auto verified = verifyArchive(*archive, version, signature); !verified) {
    return fail(d, "update verify: ", verified.error(), PREPARE_FAILED_DETAIL);
  }
  auto bundle = extractApp(*archive);
  if (!bundle) return fail(d, "update extract: ", bundle.error(), PREPARE_FAILED_DETAIL);
  files.keepFolder(dirName(*bundle));
  if (actions.beforeSwap) {
    if (auto ready = actions.beforeSwap(*bundle); !ready) {
      return fail(d, "update programs: ", ready.error(), INSTALL_FAILED_DETAIL);
    }
  }
  // The running program's path inside the previous bundle, where the
  // exchange moves it; the old program is what watches the new one.
  auto watcher = programIn(running, running + std::string(PREVIOUS_SUFFIX));
  if (!watcher) return fail(d, "update record: ", watcher.error(), INSTALL_FAILED_DETAIL);
  auto record = recordInstall(actions, version, running);
  if (!record) return fail(d, "update record: ", record.error(), INSTALL_FAILED_DETAIL);

  actions.stopServices();
  if (auto swapped = swapApp(running, *bundle); !swapped) {
    ::unlink(record->c_str());
    logLine("update swap: " + swapped.error().text);
    // The old bundle is in place again: the clinic need not wait for the
    // next check to work again. The desk stays "working" until it does.
    actions.restartServices(std::string(INSTALL_FAILED_DETAIL));
    return;
  }
  files.remove();
  actions.relaunch(*watcher, *record);
}

}  // namespace

void applyUpdate(desk& d, const runningHub& hub) {
  applyUpdateWith(d, installActions{
                         .stopServices = hub.stopServices,
                         .restartServices = hub.restartServices,
                         .relaunch = relaunch,
                         .dataDir = hub.dataDir,
                         .hubPort = hub.hubPort,
                         .healthLimit = healthLimit(),
                         .beforeSwap =
                             [installed = hub.installed](const std::string& newBundle) {
                               return keepProgramsForUpgrade(installed, newBundle);
                             },
                     });
}

void applyUpdateWith(desk& d, const installActions& actions) {
  if (!updateSlot.offer()) return;
  onExit releaseSlot([] { updateSlot.take(); });
  if (!d.markUpdating()) return;
  install(d, actions);
}

}  // namespace zorvin
