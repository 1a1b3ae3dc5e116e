// The PostgreSQL major version of a cluster (its "PG_VERSION") and of an
// installation tree (its server's `postgres --version`): a server opens only
// a cluster of its own major version.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/layout.h"

namespace zorvin {

// The major version a version text begins with: "15" of "15", "17" of
// "17.12", and of "postgres (PostgreSQL) 17.12 (Debian 17.12-1)"; none when
// the text holds no such number.
std::optional<int> majorOf(std::string_view versionText);

// The cluster's major version. Errors: readFile's, "%s: not a PostgreSQL
// version".
Result<int> clusterMajor(const std::string& clusterDir);

// The major version of the server program in the folder (bin of a tree).
// Errors: "postgres --version: %w", "%s: not a PostgreSQL version".
Result<int> programsMajor(const std::string& binDir, const layout& l);

// programsMajor of the layout's own tree.
Result<int> treeMajor(const layout& l);

}  // namespace zorvin
