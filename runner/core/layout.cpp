/*
 * Finds the installation by testing candidate roots in turn and builds the hub's paths from the
 * first one that passes. findLayout starts from the executable's path, findLayoutFor turns it into
 * candidates, and layoutAt accepts or rejects each. Both packaged and source-tree arrangements are
 * tried within a root, and the earlier entry of each list wins. Nothing is created on disk here.
 */
#include "core/layout.h"
#include "core/settings.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/paths.h"

namespace zorvin {
namespace {

bool hasWildcard(const std::string& text) {
  return text.find_first_of("*?[\\") != std::string::npos;
}

// fnmatch quietly treats an unclosed class or a trailing escape as literal
// text; such a pattern is malformed here.
bool wellFormed(const std::string& pattern) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      // The escaped character is skipped, so "\[" does not open a class; a backslash at the very
      // end has nothing to escape.
      if (++i == pattern.size()) return false;
    } else if (pattern[i] == '[') {
      // The search starts two places on because a "]" right after "[" is a member of the class,
      // not its end: "[]" is malformed, "[]a]" is complete.
      size_t close = pattern.find(']', i + 2);
      if (close == std::string::npos) return false;
      i = close;
    }
  }
  return true;
}

std::vector<std::string> sortedEntries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return names;
  while (dirent* entry = ::readdir(stream)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(stream);
  // readdir promises no order; sorting makes globOne choose the same entry on each run.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::string dataDir(const std::string& root) {
  std::string fromEnv = dataDirSetting();
  if (!fromEnv.empty()) return fromEnv;
  return joinPath({root, "hub", "data"});
}

// An empty string stands for "none", which lets a failed globOne result sit among the candidates.
std::string firstFile(const std::vector<std::string>& candidates) {
  for (const auto& candidate : candidates) {
    if (isFile(candidate)) return candidate;
  }
  return "";
}

std::string firstDir(const std::vector<std::string>& candidates) {
  for (const auto& candidate : candidates) {
    if (isDir(candidate)) return candidate;
  }
  return "";
}

std::string globOne(const std::string& pattern) {
  std::string dir = dirName(pattern);
  std::string name = baseName(pattern);
  if (!wellFormed(name)) return "";
  if (!hasWildcard(name)) {
    // Without a wildcard the path only has to exist; lstat does not follow links, so a dangling
    // link counts too.
    struct stat st {};
    return ::lstat(pattern.c_str(), &st) == 0 ? pattern : "";
  }
  for (const auto& entry : sortedEntries(dir)) {
    // Names compare as text, not as version numbers: of "postgresql-16" and "postgresql-9" the
    // first is returned, since "1" sorts before "9".
    if (::fnmatch(name.c_str(), entry.c_str(), 0) == 0) return joinPath({dir, entry});
  }
  return "";
}

Result<layout> layoutAt(const std::string& root) {
  std::string pg = firstDir({
      joinPath({root, "pgsql"}),
      globOne(joinPath({root, "hub", ".bin", "pg", "postgresql-*"})),
      globOne(joinPath({root, ".bin", "pg", "postgresql-*"})),
  });
  // The checks run in a fixed order, so a root that lacks several parts reports only the first of
  // them.
  if (pg.empty()) return makeError("postgres binaries not found under " + root);

  std::string postgrest = firstFile({
      joinPath({root, "bin", "postgrest"}),
      joinPath({root, "hub", ".bin", "pgrest", "postgrest"}),
      joinPath({root, ".bin", "pgrest", "postgrest"}),
  });
  if (postgrest.empty()) return makeError("postgrest not found under " + root);

  std::string backend = firstDir({joinPath({root, "backend"}), joinPath({root, "app", "backend"})});
  std::string frontend =
      firstDir({joinPath({root, "frontend"}), joinPath({root, "app", "frontend"})});
  std::string schema = firstDir({joinPath({root, "hub", "schema"}), joinPath({root, "schema"})});
  if (backend.empty() || frontend.empty() || schema.empty()) {
    return makeError("backend, frontend or schema missing under " + root);
  }

  // The backend's own virtual environment comes before a Python bundled under the root. Finding
  // neither is no error; the path stays empty.
  std::string python = firstFile({
      joinPath({backend, ".venv", "bin", "python"}),
      joinPath({backend, ".venv", "Scripts", "python.exe"}),
      joinPath({root, "python", "bin", "python3"}),
      joinPath({root, "python", "python3"}),
      joinPath({root, "python", "python"}),
  });

  layout result;
  result.root = root;
  result.data = dataDir(root);
  result.pgBin = joinPath({pg, "bin"});
  result.pgLib = joinPath({pg, "lib"});
  result.pgShare = joinPath({pg, "share"});
  result.psql = joinPath({result.pgBin, "psql"});
  result.initdb = joinPath({result.pgBin, "initdb"});
  result.pgctl = joinPath({result.pgBin, "pg_ctl"});
  result.postgres = joinPath({result.pgBin, "postgres"});
  result.postgrest = postgrest;
  result.backend = backend;
  result.frontend = frontend;
  result.schema = schema;
  result.python = python;
  return result;
}

Result<layout> findLayout() {
  auto exe = executablePathAtStart();
  if (!exe) return exe.error();
  return findLayoutFor(*exe);
}

Result<layout> findLayoutFor(const std::string& executable) {
  // An executable whose links cannot be resolved looks around the current
  // directory: the empty path's directory is ".".
  auto resolved = resolveSymlinks(executable);
  std::string exeDir = dirName(resolved ? *resolved : std::string());

  std::vector<std::string> candidates;
  // A configured root is only the first candidate: if it holds no whole installation, the search
  // goes on around the executable.
  if (std::string root = rootSetting(); !root.empty()) candidates.push_back(root);
  candidates.push_back(exeDir);
  // For an executable in /opt/z/hub/bin this is /opt/z, tried before the parent /opt/z/hub.
  candidates.push_back(joinPath({exeDir, "..", ".."}));
  candidates.push_back(joinPath({exeDir, ".."}));

  // A placeholder that the loop overwrites, as there are at least three candidates; after a full
  // miss it holds the last one's error.
  Result<layout> found = makeError("");
  for (const auto& candidate : candidates) {
    found = layoutAt(candidate);
    if (found) break;
  }
  return found;
}

}  // namespace zorvin
