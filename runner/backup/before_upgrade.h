// The backup taken before a database upgrade. The upgrade runs before the
// clinic's server starts, so the old cluster is started for the backup with
// the old major's programs that the update kept: on a socket in a private
// folder, with no TCP listener, under the sealed rules. It is backed up and
// verified with those programs like any other backup, then stopped again so
// that pg_upgrade finds it shut down cleanly. A backup that fails or does
// not fit stops the upgrade with the old cluster as it was.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "backup/catalog.h"
#include "backup/keeper.h"
#include "base/result.h"
#include "core/layout.h"

namespace zorvin {

// Desk details while it runs, and the desk texts of its failures.
inline constexpr std::string_view UPGRADE_BACKUP_DETAIL =
    "نأخذ نسخة احتياطية من بيانات العيادة قبل ترقية قاعدة البيانات. لا تُطفئ الجهاز.";
inline constexpr std::string_view UPGRADE_BACKUP_VERIFY_DETAIL =
    "نتحقق من النسخة الاحتياطية قبل ترقية قاعدة البيانات. لا تُطفئ الجهاز.";
inline constexpr std::string_view UPGRADE_BACKUP_FAILED_TEXT =
    "تعذّر أخذ نسخة احتياطية من بيانات العيادة قبل ترقية قاعدة البيانات، فلم نبدأ الترقية وبقيت "
    "البيانات كما هي. اضغط إعادة المحاولة، أو اتصل بالدعم إن تكرر ذلك.";
inline constexpr std::string_view UPGRADE_BACKUP_NO_ROOM_TEXT =
    "لا توجد مساحة كافية في مكان النسخ الاحتياطية لنسخة قبل ترقية قاعدة البيانات، فلم نبدأ الترقية "
    "وبقيت بيانات العيادة كما هي. وفّر مساحة هناك ثم اضغط إعادة المحاولة.";

// The room the backup takes on the data directory's file system: when the
// backup place lies there, the old cluster's size (more than its
// database's), the file store and the backup's reserve; else 0.
std::uint64_t backupRoomInData(const layout& l, std::uint64_t clusterBytes);

// Backs up the clinic of the shut-down old cluster, oldPrograms being the
// layout with the old major's programs, its server on pgPort of a private
// socket; the desk is told each stage through `progress`; the cluster is
// shut down again at the end, whatever happened. Errors: "backup before the
// upgrade: " followed by checkSpace's ("space: "), "start: " and pg_ctl's,
// backUpNow's, or "stop: " and pg_ctl's; each with the desk text
// UPGRADE_BACKUP_NO_ROOM_TEXT for want of room at the place, else
// UPGRADE_BACKUP_FAILED_TEXT.
Status backUpBeforeUpgrade(const layout& oldPrograms, int pgPort, const backupEventSink& report,
                           const std::function<void(const std::string&)>& progress);

}  // namespace zorvin
