// The watch over the disk while the hub runs: the free space of the data
// directory's file system, told on the desk and in one "disk_low" ops event
// per episode when it runs low; the server's log rotated at its limit; held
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
// postgres.log is looked at this often, so that the server writes little
// past its limit between two looks.
inline constexpr std::chrono::seconds SERVER_LOG_CHECK_INTERVAL{2};
// The disk counts as low below the smaller of these: 1 GiB, or 5% of the
// file system's size (a small one would always be low otherwise).
inline constexpr std::uint64_t DISK_LOW_BYTES = 1ull << 30;
inline constexpr std::uint64_t DISK_LOW_PERCENT = 5;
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
  void lookAtSpace();

  const layout layout_;
  const std::shared_ptr<desk> desk_;
  const diskEventSink sendEvent_;
  bool low_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace zorvin
