// The watch over the disk while the hub runs: the free space of the data
// directory's file system, told on the desk (low, or full) and in one
// "disk_low" ops event per episode when it runs low; the server's log rotated at its limit; held
// ops events appended once there is room again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/layout.h"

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
inline constexpr const char* NO_SPACE_TEXT = "No space left on device";
inline constexpr const char* DISK_LOW_EVENT = "disk_low";
inline constexpr const char* DISK_LOW_DETAIL =
    "المساحة الفارغة على قرص هذا الكمبيوتر قليلة. احذف ملفات لا تحتاجها أو انقلها إلى قرص آخر "
    "حتى يبقى Zorvin قادراً على حفظ بيانات العيادة.";

struct diskSpace {
  std::uint64_t freeBytes;  // what an unprivileged user may still write
  std::uint64_t totalBytes;
};

// The file system's space at the path (statvfs). Error: "statvfs %s: <reason>".
Result<diskSpace> diskSpaceAt(const std::string& path);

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
  // Starts the watch on a task of its own; a first look at once.
  diskWatch(layout l, std::shared_ptr<desk> d, diskEventSink sendEvent);
  ~diskWatch();
  diskWatch(const diskWatch&) = delete;
  diskWatch& operator=(const diskWatch&) = delete;

 private:
  void watchLoop();
  // Looks at the free space; gives when to look again.
  std::chrono::seconds lookAtSpace();

  const layout layout_;
  const std::shared_ptr<desk> desk_;
  const diskEventSink sendEvent_;
  bool low_ = false;
  bool full_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace zorvin
