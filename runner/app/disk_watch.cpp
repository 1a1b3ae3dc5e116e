#include "app/disk_watch.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>

#include "backup/place.h"
#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "core/desk.h"
#include "core/log_bounds.h"
#include "core/process_state.h"
#include "core/settings.h"
#include "core/supervision.h"
#include "db/cluster.h"
#include "launcher/launch.h"
#include "opsreport/pending_file.h"
#include "opsreport/tail_file.h"

namespace zorvin {
namespace {

std::string mebibytes(std::uint64_t bytes) {
  return std::to_string(bytes / MIB) + " MiB";
}

std::vector<std::string> namesOf(const std::vector<watchedPlace>& group) {
  std::vector<std::string> names;
  for (const auto& place : group) names.push_back(place.name);
  return names;
}

std::string pathsOf(const std::vector<watchedPlace>& group) {
  std::string paths;
  for (const auto& place : group) paths += (paths.empty() ? "" : ", ") + place.path;
  return paths;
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

std::vector<watchedPlace> placesToWatch(const layout& l) {
  std::vector<watchedPlace> places{{l.data, DATA_PLACE_NAME}};
  std::string backups = chooseBackupPlace(l.data, textSetting("ZORVIN_BACKUP_DIR")).dir;
  if (isDir(backups)) places.push_back({backups, BACKUP_PLACE_NAME});
  if (auto cache = cacheRoot(); cache && isDir(*cache))
    places.push_back({*cache, CACHE_PLACE_NAME});
  return places;
}

std::vector<std::vector<watchedPlace>> byFileSystem(const std::vector<watchedPlace>& places) {
  std::vector<std::vector<watchedPlace>> groups;
  std::vector<dev_t> devices;
  for (const auto& place : places) {
    struct stat facts {};
    if (::stat(place.path.c_str(), &facts) != 0) continue;
    auto found = std::find(devices.begin(), devices.end(), facts.st_dev);
    if (found == devices.end()) {
      devices.push_back(facts.st_dev);
      groups.push_back({place});
    } else {
      groups[static_cast<size_t>(found - devices.begin())].push_back(place);
    }
  }
  return groups;
}

std::string diskLowNote(const std::vector<std::string>& names) {
  std::string listed;
  for (size_t i = 0; i < names.size(); ++i) listed += (i == 0 ? "" : DISK_LOW_AND) + names[i];
  return DISK_LOW_BEGIN + listed + DISK_LOW_END;
}

bool lacksSpace(const layout& l, const std::string& what) {
  if (noteIfNoSpace(what)) return true;
  auto space = diskSpaceAt(l.data);
  if (!space) return false;
  bool lacking = space->freeBytes < DISK_FULL_BYTES ||
                 (space->freeBytes < diskLowThreshold(*space) &&
                  opsreport::TailLog(serverLogPath(l), NO_SPACE_LOG_LINES).find(NO_SPACE_TEXT) !=
                      std::string::npos);
  if (lacking) noteNoSpace();
  return lacking;
}

diskWatch::diskWatch(layout l, std::shared_ptr<desk> d, diskEventSink sendEvent, spaceProbe spaceAt)
    : layout_(std::move(l)),
      desk_(std::move(d)),
      sendEvent_(std::move(sendEvent)),
      spaceAt_(std::move(spaceAt)) {
  listenForNoSpace([this] {
    {
      std::lock_guard lock(mutex_);
      lookNow_ = true;
    }
    wake_.notify_all();
  });
  thread_ = std::thread([this] { watchLoop(); });
}

diskWatch::~diskWatch() {
  // Waits for a listener call under way.
  listenForNoSpace({});
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void diskWatch::watchLoop() {
  auto nextSpaceLook = std::chrono::steady_clock::now();
  bool lookNow = false;
  for (;;) {
    if (lookNow || std::chrono::steady_clock::now() >= nextSpaceLook) {
      nextSpaceLook = std::chrono::steady_clock::now() + lookAtSpace();
      // What this look did itself (an append that met a full disk) needs no
      // second look.
      std::lock_guard lock(mutex_);
      lookNow_ = false;
    }
    rotateServerLog(layout_, hubLogLimits());
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, SERVER_LOG_CHECK_INTERVAL, [this] { return stopping_ || lookNow_; });
    if (stopping_) return;
    lookNow = lookNow_;
  }
}

// One ops event per episode of each file system: one going low again after
// it had room is a new one. A full data directory's note tells what to do,
// as the supervision's detail does for a service down for want of space.
std::chrono::seconds diskWatch::lookAtSpace() {
  // Unknown while the data directory cannot be looked at: as it was.
  bool full = full_;
  bool dataLow = false;
  std::set<std::string> low;
  std::vector<std::string> shortNames;
  for (const auto& group : byFileSystem(placesToWatch(layout_))) {
    auto space = spaceAt_(group.front().path);
    if (!space) continue;
    bool isLow = space->freeBytes < diskLowThreshold(*space);
    bool holdsData = group.front().path == layout_.data;
    if (holdsData) {
      dataLow = isLow;
      full = space->freeBytes < DISK_FULL_BYTES;
    }
    if (isLow) {
      low.insert(group.front().path);
      auto names = namesOf(group);
      shortNames.insert(shortNames.end(), names.begin(), names.end());
    }
    if (isLow != low_.contains(group.front().path)) tellChange(group, *space, isLow);
  }
  if (!dataLow) opsreport::appendHeldEvents(pendingOpsLimit());
  // A hub that gave up while the disk was full (or before it could tell
  // why) starts over by itself once there is room, as if Retry were pressed.
  if (full_ && !full && desk_->phase() == deskPhase::error) {
    logLine("the disk has room again: starting over");
    retryRequests.offer();
  }
  full_ = full;
  low_ = std::move(low);
  std::string note = full ? DISK_FULL_DETAIL : shortNames.empty() ? "" : diskLowNote(shortNames);
  if (note != note_) {
    note_ = note;
    desk_->setNote(note);
  }
  return low_.empty() ? FREE_SPACE_CHECK_INTERVAL : LOW_SPACE_CHECK_INTERVAL;
}

void diskWatch::tellChange(const std::vector<watchedPlace>& group, const diskSpace& space,
                           bool low) {
  if (!low) {
    logLine("the disk of " + pathsOf(group) + " has room again: " + mebibytes(space.freeBytes) +
            " free");
    return;
  }
  std::string text = "the disk of " + pathsOf(group) + " is low: " + mebibytes(space.freeBytes) +
                     " free of " + mebibytes(space.totalBytes) + ", under " +
                     mebibytes(diskLowThreshold(space));
  logLine(text);
  // A send may take seconds; the watch does not wait for it.
  if (sendEvent_) std::thread(sendEvent_, DISK_LOW_EVENT, "the disk is running low", text).detach();
}

}  // namespace zorvin
