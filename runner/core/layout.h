// Where the installation tree lies: every path the hub needs, resolved once
// per run into one record.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace zorvin {

struct layout {
  std::string root;      // the installation root that matched
  std::string data;      // the hub's data directory (not checked, not created)
  std::string pgBin;     // PostgreSQL's program directory
  std::string pgLib;     // PostgreSQL's library directory
  std::string pgShare;   // PostgreSQL's shared-data directory
  std::string psql;      // built, not checked
  std::string initdb;    // built, not checked
  std::string pgctl;     // built, not checked
  std::string postgres;  // built, not checked
  std::string postgrest;
  std::string backend;
  std::string frontend;
  std::string schema;
  std::string python;  // may be empty: the backend then runs on the search path's Python

  bool operator==(const layout&) const = default;
};

// The layout of the first candidate root that holds a whole installation:
// "ZORVIN_ROOT", then the executable's directory, grandparent and parent.
// When all fail, the error of the last candidate.
Result<layout> findLayout();

// findLayout for an executable at the given absolute path.
Result<layout> findLayoutFor(const std::string& executable);

// The layout of one candidate root, or "postgres binaries not found under %s",
// "postgrest not found under %s", "backend, frontend or schema missing under %s".
Result<layout> layoutAt(const std::string& root);

// dataDirSetting when not empty (a relative path completed with the working
// directory); else root/hub/data.
std::string dataDir(const std::string& root);

// The first candidate that is not empty and exists as a non-directory /
// directory (links followed); empty when none does.
std::string firstFile(const std::vector<std::string>& candidates);
std::string firstDir(const std::vector<std::string>& candidates);

// The first match, in byte order of the names, of a pattern whose wildcard lies
// in its last component; empty for no match, a bad pattern or an unreadable
// directory.
std::string globOne(const std::string& pattern);

}  // namespace zorvin
