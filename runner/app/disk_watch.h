// The watch over the disk while the hub runs: the free space of the file
// systems that hold the data directory, the backup folder and the cache
// folder (one look per file system), told on the desk (low, naming the short
// places, or full) and in one "disk_low" ops event per episode when one runs
// low, looked at at once after a failure for want of space; the server's log
// rotated at its limit; held ops events appended once there is room again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/layout.h"
#include "core/no_space.h"

namespace zorvin {

class desk;

inline constexpr std::chrono::seconds FREE_SPACE_CHECK_INTERVAL{30};
// While the disk is low or full it is looked at this often, so that the desk
// tells soon that there is room again.
inline constexpr std::chrono::seconds LOW_SPACE_CHECK_INTERVAL{2};
// postgres.log is looked at this often, so that the server writes little
// past its limit between two looks.
inline constexpr std::chrono::seconds SERVER_LOG_CHECK_INTERVAL{2};
// The disk counts as low below the smaller of these: 1 GiB, or 5% of the
// file system's size (a small one would always be low otherwise).
inline constexpr std::uint64_t DISK_LOW_BYTES = 1ull << 30;
inline constexpr std::uint64_t DISK_LOW_PERCENT = 5;
// Under this the disk counts as full: the server cannot write its next
// segment, the services cannot start.
inline constexpr std::uint64_t DISK_FULL_BYTES = 16ull << 20;
// PostgreSQL tells the reason of a failed write only in its log; so many of
// its last lines are looked through.
inline constexpr int NO_SPACE_LOG_LINES = 40;
inline constexpr const char* DISK_LOW_EVENT = "disk_low";
// The desk's note while space runs low: the short places are named between
// its two parts, joined by DISK_LOW_AND.
inline constexpr const char* DISK_LOW_BEGIN =
    "المساحة الفارغة قليلة على القرص الذي يحفظ عليه Zorvin ";
inline constexpr const char* DISK_LOW_END =
    ". احذف ملفات لا تحتاجها من ذلك القرص أو انقلها إلى قرص آخر.";
inline constexpr const char* DISK_LOW_AND = " و";
// How the desk names the places whose space is watched.
inline constexpr const char* DATA_PLACE_NAME = "بيانات العيادة";
inline constexpr const char* BACKUP_PLACE_NAME = "النسخ الاحتياطية";
inline constexpr const char* CACHE_PLACE_NAME = "ملفات برنامج Zorvin";

struct diskSpace {
  std::uint64_t freeBytes;  // what an unprivileged user may still write
  std::uint64_t totalBytes;
};

// The file system's space at the path (statvfs). Error: "statvfs %s: <reason>".
Result<diskSpace> diskSpaceAt(const std::string& path);
using spaceProbe = std::function<Result<diskSpace>(const std::string& path)>;

// A folder whose file system's free space is watched, and how the desk
// names it.
struct watchedPlace {
  std::string path;
  std::string name;
};

// The data directory first, then the backup folder (where backups go now)
// and the cache folder (where a payload unpacks), each only when it exists.
std::vector<watchedPlace> placesToWatch(const layout& l);

// The places grouped by the file system that holds them, in the order of
// their first place, which stands for its group; a place that cannot be
// looked at (removed, unplugged) is left out.
std::vector<std::vector<watchedPlace>> byFileSystem(const std::vector<watchedPlace>& places);

// The desk's note naming the places that are short of space.
std::string diskLowNote(const std::vector<std::string>& names);

// The free space under which the disk counts as low: the smaller of
// DISK_LOW_BYTES and DISK_LOW_PERCENT of its size, or the test setting.
std::uint64_t diskLowThreshold(const diskSpace& space);

// True when a service that went down (`what` happened to it) lacks disk
// space: the text names it, the data directory's file system is under
// DISK_FULL_BYTES, or it is low and the server's last log lines name it.
bool lacksSpace(const layout& l, const std::string& what);

// An ops event: its name, message and detail.
using diskEventSink = std::function<void(const std::string& event, const std::string& message,
                                         const std::string& detail)>;

class diskWatch {
 public:
  // Starts the watch on a task of its own; a first look at once, and one
  // whenever a failure for want of space is noted (core/no_space.h).
  // `spaceAt` tells a file system's space (tests give their own).
  diskWatch(layout l, std::shared_ptr<desk> d, diskEventSink sendEvent,
            spaceProbe spaceAt = diskSpaceAt);
  ~diskWatch();
  diskWatch(const diskWatch&) = delete;
  diskWatch& operator=(const diskWatch&) = delete;

 private:
  void watchLoop();
  // Looks at the free space of each file system; gives when to look again.
  std::chrono::seconds lookAtSpace();
  // Logs and reports a file system that went low or has room again.
  void tellChange(const std::vector<watchedPlace>& group, const diskSpace& space, bool low);

  const layout layout_;
  const std::shared_ptr<desk> desk_;
  const diskEventSink sendEvent_;
  const spaceProbe spaceAt_;
  // The file systems low now, by the path of the place that stands for each.
  std::set<std::string> low_;
  bool full_ = false;
  std::string note_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool lookNow_ = false;
  std::thread thread_;
};

}  // namespace zorvin
