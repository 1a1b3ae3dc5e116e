// Bringing the clinic's cluster to the major version of the installation
// tree's PostgreSQL before the server starts. An older cluster is upgraded
// with the tree's pg_upgrade, from the old major's programs that the update
// installer kept in the data directory; the old cluster stays untouched
// beside the new one and in use until the new one is complete, and is kept
// for the keep period (the setting ZORVIN_UPGRADE_KEEP_SECONDS, 14 days)
// after the upgraded clinic first runs. A cluster of a newer major than the
// tree is never opened. Every step is recorded (db/upgrade_record.h), and the
// next start finishes or undoes an interrupted one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/layout.h"

namespace zorvin {

// Room asked for beyond the old cluster's size: the new catalogs, the
// server's log and the work of the first hours.
inline constexpr std::uint64_t UPGRADE_SPACE_MARGIN = std::uint64_t{256} << 20;
// The new cluster is made here, beside "pg", and renamed to "pg" once complete.
inline constexpr std::string_view UPGRADING_CLUSTER_NAME = "pg.upgrading";
// pg_upgrade's working folder (its output files and the password file).
inline constexpr std::string_view UPGRADE_WORK_NAME = "pg.upgrade-work";

// Desk texts of the upgrade.
inline constexpr std::string_view UPGRADE_CHECK_DETAIL =
    "نرقّي قاعدة بيانات العيادة إلى إصدار أحدث: نفحصها أولاً. لا تُطفئ الجهاز.";
// "%d" is the part of the copy done, in percent.
inline constexpr std::string_view UPGRADE_COPY_DETAIL =
    "نرقّي قاعدة بيانات العيادة إلى إصدار أحدث: %d%%. لا تُطفئ الجهاز، وبيانات العيادة تبقى.";
inline constexpr std::string_view UPGRADE_FAILED_TEXT =
    "تعذّرت ترقية قاعدة البيانات، وبقيت بيانات العيادة كما هي. اضغط إعادة المحاولة، أو اتصل بالدعم "
    "إن تكرر ذلك.";
inline constexpr std::string_view UPGRADE_NO_SPACE_TEXT =
    "لا توجد مساحة كافية على القرص لترقية قاعدة البيانات، وبيانات العيادة لم تُلمس. وفّر مساحة ثم "
    "اضغط إعادة المحاولة.";
inline constexpr std::string_view UPGRADE_NO_PROGRAMS_TEXT =
    "لا نجد برامج الإصدار السابق من قاعدة البيانات اللازمة لترقيتها، وبيانات العيادة لم تُلمس. اتصل "
    "بالدعم.";
inline constexpr std::string_view NEWER_CLUSTER_TEXT =
    "بيانات العيادة من إصدار أحدث من قاعدة البيانات في هذه النسخة من Zorvin، ولم نلمسها. ثبّت أحدث "
    "إصدار من Zorvin أو اتصل بالدعم.";

// Where the upgrade finds the old major's programs: bin, lib and share.
std::string keptProgramsDir(const std::string& dataDir, int major);
// Where the old cluster stays after the upgrade.
std::string oldClusterDir(const std::string& dataDir, int major);

// What the upgrade tells and calls on the way.
struct upgradeHooks {
  // Shows the upgrade step on the desk with the detail; may be empty.
  std::function<void(const std::string& detail)> progress;
  // The bytes that beforeUpgrade writes on the data directory's file system,
  // given the old cluster's size: checked with the upgrade's own room. May
  // be empty.
  std::function<std::uint64_t(std::uint64_t clusterBytes)> roomBeforeUpgrade;
  // Runs once the upgrade is sure to be tried (versions, programs and room
  // checked), before anything is changed, with the old major's programs as
  // a layout and the old cluster shut down; it must leave the cluster shut
  // down. Its failure stops the upgrade, the desk showing the error's
  // deskText when it has one. May be empty.
  std::function<Status(const layout& oldPrograms)> beforeUpgrade;
};

// Finishes or undoes an interrupted upgrade, then compares the cluster's
// major version with the tree's: equal (or no cluster yet) is success; an
// older cluster is upgraded; a newer one is refused, unless it is the fruit
// of an upgrade from this tree's major that never reached "running", whose
// kept cluster is then put back. Versions that cannot be read are logged and
// left to the server's start. The server must not run on the cluster. On a
// refusal or a failed upgrade *deskText is the desk's text for it, else empty. Errors: "the cluster
// is PostgreSQL %d and the installation's server %d: a newer cluster is never opened by an older
// server", "PostgreSQL %d's programs are missing: %s", "the upgrade needs %d bytes free in %s and
// %d are", "pg_upgrade --check: %w: <its last lines>", "pg_upgrade: %w: <its last lines>", and
// those of the steps (the record, initdb, renames).
Status matchClusterToTree(const layout& l, const upgradeHooks& hooks, std::string* deskText);

}  // namespace zorvin
