// An update's installation and its revert as the hub does them, without the
// download and the relaunch, for the power-cut tests: the archive unpacked,
// the install record written, the bundles exchanged, then (with "revert")
// the watcher's revert of a version that never became healthy.
#include <cstdio>
#include <cstring>

#include "update/extract.h"
#include "update/revert.h"
#include "update/swap.h"

namespace {

int fail(const char* step, const zorvin::Error& error) {
  std::fprintf(stderr, "%s: %s\n", step, error.text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || (std::strcmp(argv[4], "keep") != 0 && std::strcmp(argv[4], "revert") != 0)) {
    std::fprintf(stderr, "usage: swap-bundle ARCHIVE RUNNING_BUNDLE DATA_DIR keep|revert\n");
    return 2;
  }
  const std::string running = argv[2];
  auto bundle = zorvin::extractApp(argv[1]);
  if (!bundle) return fail("extract", bundle.error());
  auto record = zorvin::writeInstallRecord(
      argv[3], {.version = "2099.1.1.1",
                .fromVersion = "2000.1.1.1",
                .bundle = running,
                .previous = running + std::string(zorvin::PREVIOUS_SUFFIX),
                .healthLimit = std::chrono::milliseconds(0)});
  if (!record) return fail("record", record.error());
  if (auto swapped = zorvin::swapApp(running, *bundle); !swapped) {
    return fail("swap", swapped.error());
  }
  if (std::strcmp(argv[4], "keep") == 0) return 0;
  return zorvin::watchRelaunch(*record, {.open = [](const std::string&) {},
                                         .healthy = [](int, const std::string&) { return false; },
                                         .stopHub = [](int) {},
                                         .report = [](const std::string&, const std::string&) {},
                                         .relaunchDelay = std::chrono::milliseconds(0),
                                         .pollInterval = std::chrono::milliseconds(0)});
}
