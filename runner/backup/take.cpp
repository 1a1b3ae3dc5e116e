/*
 * Builds a backup in a partial folder that gets its final name only once its parts and manifest
 * are on disk, and proves a finished one by restoring it into a scratch cluster. takeBackup clears
 * leftovers, then writeBackup measures, dumps, copies, describes and renames, in that order,
 * because the manifest lists whatever lies in the folder when it is made. verifyBackup starts from
 * that manifest: sizes and digests first, then the costly rebuild, then the mark.
 * removeLeftScratch clears scratch folders still in the data directory.
 */
#include "backup/take.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "backup/pg_tools.h"
#include "backup/rebuild.h"
#include "backup/space.h"
#include "backup/tree_copy.h"
#include "base/disk_space.h"
#include "build_settings.h"
#include "base/durable_file.h"
#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "db/cluster.h"
#include "db/secret.h"
#include "update/verify.h"

namespace zorvin {
namespace {

constexpr mode_t PRIVATE_FILE = 0600;
constexpr mode_t PUBLIC_KEY_FILE = 0644;
// Repeatable read keeps the later queries of this session on the exported snapshot. Under read
// committed each statement would see newer rows, and the counts could differ from the dump.
constexpr const char* SNAPSHOT_STATEMENTS =
    "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY;\n"
    "SELECT current_setting('server_version');\n"
    "SELECT pg_export_snapshot();";
constexpr int NAME_ATTEMPTS = 100;

struct dumpFacts {
  std::string postgresVersion;
  std::map<std::string, std::uint64_t> tables;
};

// Tries attempts 0 to 99 and gives the first name that no folder in the place has. When all are
// taken it gives the name for attempt 100 unchecked, and the rename fails if a folder with content
// has that name.
std::string freeName(const std::string& placeDir, std::time_t taken) {
  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
    std::string name = backupName(taken, attempt);
    if (!isDir(joinPath({placeDir, name}))) return name;
  }
  return backupName(taken, NAME_ATTEMPTS);
}

Result<std::uint64_t> databaseBytes(const layout& l, const pgServer& server,
                                    const std::string& secret) {
  // -X keeps a user's psqlrc out, and -A with -t drops alignment and headers, so the output is a
  // bare number for strtoull.
  Command size = pgCommand(l, "psql", server, CLINIC_DATABASE, secret,
                           {"-X", "-A", "-t", "-c", "SELECT pg_database_size(current_database())"});
  auto output = runCapture(size);
  if (!output) return output.error();
  return std::strtoull(std::string(trimSpace(*output)).c_str(), nullptr, 10);
}

// The dump and the row counts see the same snapshot: the counting session
// exports it and stays open until pg_dump, which imports it, has finished.
Result<dumpFacts> dumpClinic(const layout& l, const pgServer& server, const std::string& secret,
                             const std::string& file) {
  auto session = psqlSession::open(pgCommand(l, "psql", server, CLINIC_DATABASE, secret, {}));
  if (!session) return session.error();
  auto opened = session->ask(SNAPSHOT_STATEMENTS);
  if (!opened) return opened.error();
  // Trimmed first, so that the final newline is not taken for the separator: "V\nS\n" becomes
  // version V and snapshot S, while "V\n" has no newline left and is an error.
  auto lines = std::string(trimSpace(*opened));
  auto newline = lines.find('\n');
  if (newline == std::string::npos) return makeError("psql: no snapshot in \"" + lines + "\"");
  dumpFacts facts{lines.substr(0, newline), {}};
  std::string snapshot(trimSpace(lines.substr(newline + 1)));

  Command dump = pgCommand(l, "pg_dump", server, CLINIC_DATABASE, secret,
                           {"-Fc", "--no-password", "--snapshot=" + snapshot, "-f", file});
  std::string dumpOutput;
  Status dumped = makeError("not run");
  {
    // The counts come before pg_dump runs, so a failure here ends the work before the long dump
    // starts.
    auto counts = session->ask(rowCountQuery());
    if (!counts) return counts.error();
    auto parsed = parseRowCounts(*counts);
    if (!parsed) return parsed.error();
    facts.tables = std::move(*parsed);
    dumped = runCollectingOutput(dump, &dumpOutput);
  }
  (void)session->close();
  if (!dumped) {
    std::string text(trimSpace(dumpOutput));
    // The separator is left out when pg_dump printed nothing.
    return makeError(dumped.error().text + (text.empty() ? "" : ": " + text));
  }
  return facts;
}

// A missing file store passes, since copyTreeDurably then makes an empty folder, but a missing key
// fails the backup.
Status copyParts(const layout& l, const std::string& folder) {
  if (Status files = copyTreeDurably(joinPath({l.data, FILES_PART}), joinPath({folder, FILES_PART}));
      !files) {
    return wrap("files", files.error());
  }
  for (const char* key : KEY_PARTS) {
    if (Status copied =
            copyFileDurably(joinPath({l.data, key}), joinPath({folder, key}), PRIVATE_FILE);
        !copied) {
      return wrap("keys", copied.error());
    }
  }
  return success();
}

// The mode recorded in the manifest, not that of the copy in the backup: describeParts sets the
// copy to 0600 for public keys too.
mode_t restoredMode(const std::string& path) {
  return path == "jwt.pub.pem" || path == "jwt.pub.jwk" ? PUBLIC_KEY_FILE : PRIVATE_FILE;
}

// Every file of the folder as a part of the manifest; each made 0600 and
// durable first.
Result<std::vector<backupPart>> describeParts(const std::string& folder) {
  auto files = filesUnder(folder);
  if (!files) return files.error();
  std::vector<backupPart> parts;
  for (const std::string& path : *files) {
    std::string full = joinPath({folder, path});
    // The dump and the roles were written by the PostgreSQL tools, which choose their own modes
    // and syncing, so both are settled here for all files alike.
    if (::chmod(full.c_str(), PRIVATE_FILE) != 0) return makeError(errnoText("chmod", full, errno));
    if (Status synced = syncPath(full); !synced) return synced.error();
    auto digest = fileSHA256(full);
    if (!digest) return digest.error();
    struct stat st {};
    ::stat(full.c_str(), &st);
    parts.push_back({path, static_cast<std::uint64_t>(st.st_size), *digest, restoredMode(path)});
  }
  return parts;
}

// Fills the folder and renames it into the place. An error returns at once and leaves the folder
// as it is; takeBackup removes it.
Result<backupEntry> writeBackup(const layout& l, const pgServer& server,
                                const std::string& placeDir, const std::string& reason,
                                const std::string& folder) {
  auto secret = dbSecret(l.data);
  if (!secret) return secret.error();
  auto size = databaseBytes(l, server, *secret);
  if (!size) return wrap("dump", size.error());
  // A clinic without a file store yet has none to measure.
  auto files = treeBytes(joinPath({l.data, FILES_PART}));
  // The live database's size stands in for that of the dump, which is compressed. A 300 MB
  // database with 200 MB of files gives 500 MB, and checkSpace adds the reserve.
  std::uint64_t estimate = *size + (files ? *files : 0);
  if (Status fits = checkSpace(placeDir, estimate); !fits) return wrap("space", fits.error());

  // Read once before the dump, so the manifest and the final name carry the same time.
  std::time_t taken = std::time(nullptr);
  if (Status made = makeDirs(folder, 0700); !made) return made.error();
  auto facts = dumpClinic(l, server, *secret, joinPath({folder, DUMP_PART}));
  if (!facts) return wrap("dump", facts.error());
  // Roles belong to the whole server, so pg_dump leaves them out and pg_dumpall has to fetch them.
  Status roles = runCommand(pgCommand(l, "pg_dumpall", server, "postgres", *secret,
                                      {"--roles-only", "--no-role-passwords", "--no-password",
                                       "-f", joinPath({folder, ROLES_PART})}));
  if (!roles) return wrap("roles", roles.error());
  if (Status copied = copyParts(l, folder); !copied) return copied.error();
  // Must follow the dump, the roles and the copies, or they would be absent from the manifest, and
  // must precede the manifest's own file, which cannot contain its own digest.
  auto parts = describeParts(folder);
  if (!parts) return wrap("manifest", parts.error());

  backupManifest manifest{hubVersion, facts->postgresVersion, taken, reason, std::move(*parts),
                          std::move(facts->tables)};
  if (Status written = writeFileDurably(joinPath({folder, BACKUP_MANIFEST_FILE}),
                                        manifestText(manifest), PRIVATE_FILE);
      !written) {
    return wrap("manifest", written.error());
  }
  std::string name = freeName(placeDir, taken);
  std::string dir = joinPath({placeDir, name});
  // The last step that can fail: a folder under its final name already holds all its parts and the
  // manifest.
  if (Status renamed = renameDurably(folder, dir); !renamed) return renamed.error();
  // Summed before the return statement moves the manifest away.
  std::uint64_t bytes = partsBytes(manifest);
  return backupEntry{.name = name, .dir = dir, .manifest = std::move(manifest), .bytes = bytes};
}

}  // namespace

Result<backupEntry> takeBackup(const layout& l, const pgServer& server, const backupPlace& place,
                               const std::string& reason) {
  // Runs before writeBackup, so that any room it frees counts in the space check.
  removePartialBackups(place.dir);
  // This reads the clock separately from writeBackup, so the partial and final names may differ by
  // some seconds; nothing relies on them matching.
  std::string folder = joinPath({place.dir, PARTIAL_BACKUP_PREFIX + backupName(std::time(nullptr), 0)});
  (void)removeTree(folder);
  auto taken = writeBackup(l, server, place.dir, reason, folder);
  if (!taken) (void)removeTree(folder);
  return taken;
}

// Stops at the first part that differs. The size is compared before the digest because stat is
// cheap, while hashing reads the whole file.
Status checkParts(const backupEntry& backup) {
  for (const backupPart& part : backup.manifest.parts) {
    std::string path = joinPath({backup.dir, part.path});
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return makeError("part " + part.path + ": missing");
    if (static_cast<std::uint64_t>(st.st_size) != part.size) {
      return makeError("part " + part.path + ": size " + std::to_string(st.st_size) +
                       ", the manifest says " + std::to_string(part.size));
    }
    auto digest = fileSHA256(path);
    if (!digest) return digest.error();
    if (*digest != part.sha256) {
      return makeError("part " + part.path + ": SHA-256 differs from the manifest");
    }
  }
  return success();
}

// Each step runs only while the earlier ones succeeded, so the first failure is the one marked and
// returned.
Status verifyBackup(const backupEntry& backup, const layout& l) {
  Status verified = checkParts(backup);
  if (verified) {
    // The scratch cluster is built in the data directory, so the room is needed there: a 2 GB
    // backup asks for 12 GB and the reserve.
    verified = checkSpace(l.data, backup.bytes * RESTORED_SIZE_FACTOR);
  }
  if (verified) {
    std::string pattern = joinPath({l.data, std::string(SCRATCH_PREFIX) + "XXXXXX"});
    // mkdtemp replaces the six X in place and needs a writable, null-terminated buffer; the
    // pattern stays intact for the error text.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) {
      verified = makeError(errnoText("mkdtemp", pattern, errno));
    } else {
      std::string scratch = name.data();
      verified = rebuildCluster(backup, scratch, l, rebuildUse::verification);
      // A hub that stops removes the scratch under a running verification:
      // the backup is then not judged at all.
      if (!isDir(scratch)) return makeError("verification interrupted");
      // A failed rebuild may leave its server running, which has to stop before its files are
      // removed.
      if (!verified) stopLeftCluster(joinPath({scratch, REBUILT_CLUSTER}), l);
      (void)removeTree(scratch);
    }
  }
  Status marked = markVerification(backup.dir, static_cast<bool>(verified),
                                   verified ? "" : verified.error().text);
  // The backup's own failure outranks a failure to write the mark.
  if (!verified) return verified;
  return marked;
}

// Takes every entry with the prefix and cannot tell a scratch in use from a left one. A
// verification whose folder goes this way finds it missing and reports itself interrupted.
void removeLeftScratch(const layout& l) {
  DIR* stream = ::opendir(l.data.c_str());
  if (stream == nullptr) return;
  // Gathered first and removed after closedir, so that the listing is not read while its entries
  // disappear.
  std::vector<std::string> left;
  while (const dirent* entry = ::readdir(stream)) {
    if (std::string_view(entry->d_name).starts_with(SCRATCH_PREFIX)) {
      left.push_back(joinPath({l.data, entry->d_name}));
    }
  }
  ::closedir(stream);
  for (const std::string& scratch : left) {
    stopLeftCluster(joinPath({scratch, REBUILT_CLUSTER}), l);
    (void)removeTree(scratch);
    logLine("backup: removed the unfinished verification " + scratch);
  }
}

}  // namespace zorvin
