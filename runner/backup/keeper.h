// The hub's backups as one service: one backup or restore at a time, the
// outcome of the last one kept for the desk, a failure sent as an ops event.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "backup/restore.h"
#include "base/result.h"
#include "core/desk.h"
#include "core/layout.h"

namespace zorvin {

inline constexpr const char* BACKUP_FAILED_EVENT = "backup_failed";

// Desk details of a restore.
inline constexpr std::string_view RESTORING_DETAIL =
    "نستعيد النسخة الاحتياطية. تتوقف العيادة لحظات ثم تعود.";
inline constexpr std::string_view RESTORED_DETAIL = "تمت استعادة النسخة الاحتياطية.";
inline constexpr std::string_view RESTORE_FAILED_DETAIL =
    "تعذّرت استعادة النسخة الاحتياطية، وبقيت بيانات العيادة كما كانت.";
inline constexpr std::string_view RESTORE_NOT_STARTED_DETAIL =
    "تعذّر أخذ نسخة احتياطية من الحالة الحالية، فلم تبدأ الاستعادة.";
inline constexpr std::string_view BACKUP_DAMAGED_DETAIL =
    "هذه النسخة الاحتياطية تالفة، فلم تبدأ الاستعادة. اختر نسخة أخرى.";

// Sends an ops event: its name, message and detail.
using backupEventSink =
    std::function<void(const std::string&, const std::string&, const std::string&)>;

// Where the clinic is: its layout (whose PostgreSQL programs back it up)
// and where its database server takes connections.
struct backupSite {
  layout l;
  int pgPort = 0;
  // 127.0.0.1, or the folder of the server's socket.
  std::string host = "127.0.0.1";
  // Told when the backup is written and its verification begins; may be empty.
  std::function<void()> verifying;
};

// Takes a backup, verifies it and prunes the old ones. When a backup or
// restore runs already it waits for it with `waitForSlot`, else fails with
// "another backup or restore is running". A failure is logged, kept for the
// desk and sent as BACKUP_FAILED_EVENT. Called with the reason "update"
// before an update is installed, "upgrade" before a database upgrade, and
// by the schedule.
Status backUpNow(const backupSite& site, const std::string& reason, const backupEventSink& report,
                 bool waitForSlot = false);

// backUpNow on a task of its own; false, starting nothing, when a backup or
// restore runs.
bool startBackup(const backupSite& site, const std::string& reason, const backupEventSink& report);

// What a restore of the running hub does besides the restore itself.
struct runningRestore {
  restoreHooks hooks;
  // Brings the services back; once they are up the desk shows the detail.
  std::function<void(const std::string&)> restartServices;
  backupEventSink report;
};

enum class restoreStart { started, unknown, busy };

// Starts restoring the named backup on a task of its own: a backup of the
// current state first (a failure there ends it), then restoreBackup, then
// the services are started again, the desk telling the outcome. Unknown
// names (any that is not a complete backup of the place) start nothing.
restoreStart startRestore(const backupSite& site, const std::string& name, desk& d,
                          runningRestore running);

// The desk's document of backups (JSON): the place and whether it fell back,
// the newest verified backup, whether none is young enough, what runs now
// and how the last backup and restore ended; the list of backups only for a
// caller on this computer.
std::string backupStatusDocument(const backupSite& site, bool thisComputer);

}  // namespace zorvin
