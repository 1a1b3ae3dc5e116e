// Installing an offered update: download, check, unpack, stop the services,
// exchange the bundles, relaunch. One installation runs at a time.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/desk.h"

namespace zorvin {

// Desk details after a failed installation.
inline constexpr std::string_view DOWNLOAD_FAILED_DETAIL =
    "تعذّر تنزيل التحديث. سيُحاول Zorvin مرة أخرى.";
inline constexpr std::string_view PREPARE_FAILED_DETAIL = "تعذّر تجهيز التحديث.";
inline constexpr std::string_view INSTALL_FAILED_DETAIL = "تعذّر تثبيت التحديث.";

// Installs the update the desk offers, holding updateSlot throughout; returns
// at once when another installation runs or the desk refuses. The archive must
// carry the vendor's signature. The services run until a complete new bundle
// is unpacked; on success the process ends in the relaunch. Each failure is
// logged ("update download: ", "update verify: ", "update extract: ",
// "update swap: ") and ends the desk's installation with its detail.
// stopServices stops every service of the running hub (the hub's wiring
// hands it in).
void applyUpdate(desk& d, const std::function<void()>& stopServices);

// The two steps of an installation that act on the whole process.
struct installActions {
  // Stops every service of the running hub.
  std::function<void()> stopServices;
  // Hands over to the bundle at the path; does not return.
  std::function<void(const std::string&)> relaunch;
};

// applyUpdate with other actions (tests, whose process has no run loop).
void applyUpdateWith(desk& d, const installActions& actions);

}  // namespace zorvin
