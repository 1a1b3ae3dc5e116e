// Files that hold secrets or the database's access rules: readable by the
// hub's user alone, whoever made them first.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/result.h"

namespace zorvin {

inline constexpr mode_t PRIVATE_FILE_MODE = 0600;

// Replaces the file's content durably with one of permission 0600, also when
// the old one had another. Errors: writeFile's.
Status writePrivateFile(const std::string& path, const std::string& content);

// The line of a libpq password file ("PGPASSFILE") that gives the user's
// password for every server: ":" and "\\" escaped, a line feed at the end.
std::string passwordFileLine(const std::string& user, const std::string& password);

}  // namespace zorvin
