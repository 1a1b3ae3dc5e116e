#include "app/disk_watch.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/log.h"
#include "core/desk.h"
#include "core/log_bounds.h"
#include "core/process_state.h"
#include "core/settings.h"
#include "core/supervision.h"
#include "db/cluster.h"
#include "opsreport/pending_file.h"
#include "opsreport/tail_file.h"

namespace zorvin {
namespace {

std::string mebibytes(std::uint64_t bytes) {
  return std::to_string(bytes / MIB) + " MiB";
}

}  // namespace

Result<diskSpace> diskSpaceAt(const std::string& path) {
  struct statvfs facts {};
  if (::statvfs(path.c_str(), &facts) != 0) return makeError(errnoText("statvfs", path, errno));
  std::uint64_t unit = facts.f_frsize != 0 ? facts.f_frsize : facts.f_bsize;
  return diskSpace{.freeBytes = facts.f_bavail * unit, .totalBytes = facts.f_blocks * unit};
}

std::uint64_t diskLowThreshold(const diskSpace& space) {
  if (auto test = integerSetting("ZORVIN_TEST_DISK_LOW_BYTES"); test > 0)
    return static_cast<std::uint64_t>(test);
  return std::min(DISK_LOW_BYTES, space.totalBytes * DISK_LOW_PERCENT / 100);
}

diskWatch::diskWatch(layout l, std::shared_ptr<desk> d, diskEventSink sendEvent)
    : layout_(std::move(l)), desk_(std::move(d)), sendEvent_(std::move(sendEvent)) {
  thread_ = std::thread([this] { watchLoop(); });
}

diskWatch::~diskWatch() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool lacksSpace(const layout& l, const std::string& what) {
  if (what.find(NO_SPACE_TEXT) != std::string::npos) return true;
  auto space = diskSpaceAt(l.data);
  if (!space) return false;
  if (space->freeBytes < DISK_FULL_BYTES) return true;
  return space->freeBytes < diskLowThreshold(*space) &&
         opsreport::TailFile(serverLogPath(l), NO_SPACE_LOG_LINES).find(NO_SPACE_TEXT) !=
             std::string::npos;
}

void diskWatch::watchLoop() {
  auto nextSpaceLook = std::chrono::steady_clock::now();
  for (;;) {
    if (std::chrono::steady_clock::now() >= nextSpaceLook) {
      nextSpaceLook = std::chrono::steady_clock::now() + lookAtSpace();
    }
    rotateServerLog(layout_, hubLogLimits());
    std::unique_lock lock(mutex_);
    if (wake_.wait_for(lock, SERVER_LOG_CHECK_INTERVAL, [this] { return stopping_; })) return;
  }
}

// One ops event per episode: the disk going low again after it had room
// is a new one. A full disk's note tells what to do, as the supervision's
// detail does for a service down for want of space.
std::chrono::seconds diskWatch::lookAtSpace() {
  auto space = diskSpaceAt(layout_.data);
  if (!space) return FREE_SPACE_CHECK_INTERVAL;
  std::uint64_t threshold = diskLowThreshold(*space);
  bool low = space->freeBytes < threshold;
  bool full = space->freeBytes < DISK_FULL_BYTES;
  if (!low) opsreport::appendHeldEvents(pendingOpsLimit());
  auto next = low ? LOW_SPACE_CHECK_INTERVAL : FREE_SPACE_CHECK_INTERVAL;
  if (low == low_ && full == full_) return next;
  desk_->setNote(full ? DISK_FULL_DETAIL : low ? DISK_LOW_DETAIL : "");
  // A hub that gave up while the disk was full (or before it could tell
  // why) starts over by itself once there is room, as if Retry were pressed.
  if (full_ && !full && desk_->phase() == deskPhase::error) {
    logLine("the disk has room again: starting over");
    retryRequests.offer();
  }
  full_ = full;
  if (low == low_) return next;
  low_ = low;
  if (!low) {
    logLine("the disk has room again: " + mebibytes(space->freeBytes) + " free");
    return next;
  }
  std::string text = "the disk of " + layout_.data + " is low: " + mebibytes(space->freeBytes) +
                     " free of " + mebibytes(space->totalBytes) + ", under " + mebibytes(threshold);
  logLine(text);
  // A send may take seconds; the watch does not wait for it.
  if (sendEvent_) std::thread(sendEvent_, DISK_LOW_EVENT, "the disk is running low", text).detach();
  return next;
}

}  // namespace zorvin
