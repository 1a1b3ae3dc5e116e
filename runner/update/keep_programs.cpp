/*
 * Puts a copy of the running PostgreSQL programs into the data directory when the new bundle
 * brings another major version. keepProgramsForUpgrade compares the two major versions and returns
 * early when there is nothing to keep; otherwise copyPrograms measures the folders, checks the
 * free space, copies them under a ".partial" name, syncs that tree and renames it. The rename
 * comes last, so a cut before it leaves nothing under the final name.
 */
#include "update/keep_programs.h"

#include <filesystem>

#include "base/disk_space.h"
#include "base/durable_file.h"
#include "base/log.h"
#include "base/paths.h"
#include "db/pg_major.h"
#include "db/upgrade.h"

namespace zorvin {
namespace {

namespace fs = std::filesystem;

constexpr const char* PARTIAL_SUFFIX = ".partial";

// The three folders with their links resolved: the copy holds files.
Result<std::vector<std::pair<std::string, std::string>>> programFolders(const layout& l) {
  std::vector<std::pair<std::string, std::string>> folders;
  for (const auto& [name, path] : {std::pair<std::string, std::string>{"bin", l.pgBin},
                                   {"lib", l.pgLib},
                                   {"share", l.pgShare}}) {
    auto resolved = resolveSymlinks(path);
    if (!resolved) return resolved.error();
    folders.emplace_back(name, *resolved);
  }
  return folders;
}

// Every file and folder of the copy on the disk before it is renamed into place.
Status syncTree(const std::string& dir) {
  // A failed step ends the loop through the error code instead of an exception, and the check
  // after the loop tells that from a normal end. The iterator does not visit the root folder
  // itself, hence the separate sync of it at the end.
  std::error_code failure;
  for (fs::recursive_directory_iterator it(dir, failure), end; !failure && it != end;
       it.increment(failure)) {
    Status synced = it->is_directory() ? syncDirectory(it->path()) : syncPath(it->path());
    if (!synced) return synced;
  }
  if (failure) return makeError("sync " + dir + ": " + failure.message());
  return syncDirectory(dir);
}

Status copyPrograms(const layout& running, const std::string& target) {
  auto folders = programFolders(running);
  if (!folders) return folders.error();
  std::uint64_t size = 0;
  for (const auto& [name, path] : *folders) {
    auto bytes = treeBytes(path);
    if (!bytes) return bytes.error();
    size += *bytes;
  }
  auto free = freeBytes(running.data);
  if (!free) return free.error();
  // The margin comes on top of the copy: programs of 300 MB need 300 MB plus UPGRADE_SPACE_MARGIN
  // free, and exactly that much is enough.
  if (*free < size + UPGRADE_SPACE_MARGIN) {
    return makeError("PostgreSQL's programs take " + std::to_string(size) + " bytes and " +
                     running.data + " has " + std::to_string(*free) + " free");
  }
  std::string partial = target + PARTIAL_SUFFIX;
  std::error_code failure;
  // Clears what a cut or failed attempt left, so that old files do not mix with the new copy.
  fs::remove_all(partial, failure);
  fs::create_directories(partial, failure);
  for (const auto& [name, path] : *folders) {
    if (failure) break;
    fs::copy(path, joinPath({partial, name}), fs::copy_options::recursive, failure);
  }
  if (failure) {
    fs::remove_all(partial, failure);
    return makeError("copy PostgreSQL's programs to " + partial + ": " + failure.message());
  }
  if (auto synced = syncTree(partial); !synced) return synced;
  return renameDurably(partial, target);
}

}  // namespace

Status keepProgramsForUpgrade(const layout& running, const std::string& newBundle) {
  auto fresh = layoutAt(joinPath({newBundle, "Contents", "Resources"}));
  if (!fresh) return success();
  auto newMajor = programsMajor(fresh->pgBin, *fresh);
  if (!newMajor) return newMajor.error();
  auto runningMajor = treeMajor(running);
  if (!runningMajor) return runningMajor.error();
  if (*newMajor == *runningMajor) return success();
  std::string target = keptProgramsDir(running.data, *runningMajor);
  // A folder under the final name got there by the rename after the sync, so its presence stands
  // for a finished copy.
  if (isDir(target)) return success();
  if (auto copied = copyPrograms(running, target); !copied) return copied;
  logLine("kept PostgreSQL " + std::to_string(*runningMajor) + "'s programs in " + target +
          " for the upgrade to " + std::to_string(*newMajor));
  return success();
}

}  // namespace zorvin
