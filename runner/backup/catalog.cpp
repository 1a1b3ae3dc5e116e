/*
 * Finds, names, marks and removes the backup folders of a place. Nothing is kept in memory:
 * listBackups reads the folders afresh on each call. A folder counts once its name passes
 * isBackupName and its manifest parses; its verification mark then sets the state. pruneBackups
 * builds on that list, hands the facts to retention and deletes what it names, while
 * removePartialBackups goes by the name's prefix alone. markVerification writes the JSON members
 * that readVerification reads, so the two must change together.
 */
#include "backup/catalog.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "backup/retention.h"
#include "backup/tree_copy.h"
#include "base/durable_file.h"
#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"

namespace zorvin {
namespace {

constexpr const char* NAME_PREFIX = "backup-";
constexpr const char* NAME_TIME_FORMAT = "%Y%m%d-%H%M%SZ";

// A folder that cannot be opened gives an empty list, so callers cannot tell a missing place from
// one without backups.
std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> names;
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return names;
  while (const dirent* entry = ::readdir(stream)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(stream);
  return names;
}

// Without a mark the entry stays unverified. A mark that does not parse, lacks "verified" or holds
// the wrong type counts as failed, so a damaged mark never makes a backup look verified.
void readVerification(backupEntry* entry) {
  auto text = readFile(joinPath({entry->dir, VERIFICATION_FILE}));
  if (!text) return;
  try {
    auto doc = nlohmann::json::parse(*text);
    entry->state = doc.at("verified").get<bool>() ? backupState::verified : backupState::failed;
    entry->failure = doc.value("failure", "");
  } catch (const nlohmann::json::exception&) {
    entry->state = backupState::failed;
    entry->failure = "unreadable verification mark";
  }
}

}  // namespace

std::string backupName(std::time_t taken, int attempt) {
  std::tm utc{};
  ::gmtime_r(&taken, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, NAME_TIME_FORMAT, &utc);
  std::string name = NAME_PREFIX + std::string(stamp);
  // Taken on 2 January 2027 at 02:00:00 UTC, attempt 0 gives "backup-20270102-020000Z" and attempt
  // 1 "backup-20270102-020000Z-1".
  if (attempt > 0) name += "-" + std::to_string(attempt);
  return name;
}

bool isBackupName(const std::string& name) {
  std::string_view rest = name;
  if (!rest.starts_with(NAME_PREFIX)) return false;
  rest.remove_prefix(std::string_view(NAME_PREFIX).size());
  // "20270102-020000Z", then "-<n>" at most.
  constexpr size_t STAMP = 16;
  if (rest.size() < STAMP) return false;
  // Position 8 must be the dash and position 15 the Z; the other 14 are digits. Only the shape is
  // checked, not whether the date exists. A slash or a dot cannot pass, so an accepted name stays
  // one folder inside the place.
  for (size_t i = 0; i < STAMP; ++i) {
    char c = rest[i];
    bool ok = i == 8 ? c == '-' : i == STAMP - 1 ? c == 'Z' : c >= '0' && c <= '9';
    if (!ok) return false;
  }
  rest.remove_prefix(STAMP);
  if (rest.empty()) return true;
  return rest.size() >= 2 && rest[0] == '-' &&
         rest.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
}

std::uint64_t partsBytes(const backupManifest& manifest) {
  std::uint64_t total = 0;
  for (const backupPart& part : manifest.parts) total += part.size;
  return total;
}

std::vector<backupEntry> listBackups(const std::string& placeDir) {
  std::vector<backupEntry> found;
  for (const std::string& name : entriesOf(placeDir)) {
    if (!isBackupName(name)) continue;
    backupEntry entry{.name = name, .dir = joinPath({placeDir, name})};
    auto text = readFile(joinPath({entry.dir, BACKUP_MANIFEST_FILE}));
    if (!text) continue;
    auto manifest = parseManifest(*text);
    if (!manifest) continue;
    entry.manifest = std::move(*manifest);
    readVerification(&entry);
    entry.bytes = partsBytes(entry.manifest);
    found.push_back(std::move(entry));
  }
  // Equal times fall back to the name in descending order, so "...Z-1" comes before "...Z".
  std::ranges::sort(found, [](const backupEntry& a, const backupEntry& b) {
    return a.manifest.taken != b.manifest.taken ? a.manifest.taken > b.manifest.taken
                                                : a.name > b.name;
  });
  return found;
}

Status markVerification(const std::string& backupDir, bool verified, const std::string& failure) {
  nlohmann::json doc = {{"verified", verified}, {"failure", failure}};
  return writeFileDurably(joinPath({backupDir, VERIFICATION_FILE}), doc.dump() + "\n", 0600);
}

void removePartialBackups(const std::string& placeDir) {
  for (const std::string& name : entriesOf(placeDir)) {
    if (!name.starts_with(PARTIAL_BACKUP_PREFIX)) continue;
    std::string dir = joinPath({placeDir, name});
    if (Status removed = removeTree(dir); !removed) logLine("backup: " + removed.error().text);
    else logLine("backup: removed the unfinished " + dir);
  }
}

std::vector<std::string> pruneBackups(const std::string& placeDir, const std::string& spared) {
  std::vector<backupFacts> facts;
  for (const backupEntry& entry : listBackups(placeDir)) {
    facts.push_back({entry.name, entry.manifest.taken, entry.state == backupState::verified,
                     entry.manifest.reason == BEFORE_UPDATE_REASON ||
                         entry.manifest.reason == BEFORE_UPGRADE_REASON});
  }
  std::vector<std::string> removed = backupsToRemove(std::move(facts));
  // Taken out after retention has chosen, so sparing one backup does not send another in its
  // stead.
  std::erase(removed, spared);
  for (const std::string& name : removed) {
    // The manifest goes first, so that a cut in the middle leaves no folder
    // that counts as a backup.
    std::string dir = joinPath({placeDir, name});
    ::unlink(joinPath({dir, BACKUP_MANIFEST_FILE}).c_str());
    (void)syncDirectory(dir);
    if (Status gone = removeTree(dir); !gone) logLine("backup: " + gone.error().text);
  }
  // A name is returned even when its folder could not be removed; that failure is only logged.
  return removed;
}

}  // namespace zorvin
