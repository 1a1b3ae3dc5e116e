#include "update/install.h"

#include <unistd.h>

#include <filesystem>

#include "base/log.h"
#include "base/paths.h"
#include "core/process_state.h"
#include "update/bundle.h"
#include "update/download.h"
#include "update/extract.h"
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

void fail(desk& d, std::string_view logPrefix, const Error& error, std::string_view detail) {
  logLine(std::string(logPrefix) + error.text);
  d.finishUpdate(std::string(detail));
}

// Everything after the desk accepted the installation.
void install(desk& d, const installActions& actions) {
  // An offer renewed between these two reads can only make the check fail.
  std::string url = d.pendingURL();
  std::string signature = d.pendingSignature();
  // Nothing to fetch, or no bundle to replace: the desk keeps its sentence.
  std::string running = url.empty() ? "" : appBundlePath();
  if (running.empty()) {
    d.finishUpdate("");
    return;
  }

  auto archive = downloadUpdate(url, ARCHIVE_SUFFIX);
  if (!archive) return fail(d, "update download: ", archive.error(), DOWNLOAD_FAILED_DETAIL);
  onExit removeArchive([path = *archive] { ::unlink(path.c_str()); });

  // Nothing from the archive is looked at before the vendor's signature holds.
  if (auto verified = verifyArchive(*archive, signature); !verified) {
    return fail(d, "update verify: ", verified.error(), PREPARE_FAILED_DETAIL);
  }
  auto bundle = extractApp(*archive);
  if (!bundle) return fail(d, "update extract: ", bundle.error(), PREPARE_FAILED_DETAIL);
  onExit removeFolder([folder = dirName(*bundle)] {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  });

  actions.stopServices();
  if (auto swapped = swapApp(running, *bundle); !swapped) {
    return fail(d, "update swap: ", swapped.error(), INSTALL_FAILED_DETAIL);
  }
  actions.relaunch(running);
}

}  // namespace

void applyUpdate(desk& d, const std::function<void()>& stopServices) {
  applyUpdateWith(d, installActions{
                         .stopServices = stopServices,
                         .relaunch = [](const std::string& bundle) { relaunch(bundle); },
                     });
}

void applyUpdateWith(desk& d, const installActions& actions) {
  if (!updateSlot.offer()) return;
  onExit releaseSlot([] { updateSlot.take(); });
  if (!d.markUpdating()) return;
  install(d, actions);
}

}  // namespace zorvin
