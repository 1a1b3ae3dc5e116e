// New files and folders in the system's temporary directory.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace zorvin {

// "TMPDIR" when set and not empty, else "/tmp".
std::string systemTempDir();

// A new file (mode 0600) named prefix, a random part, then the suffix; gives
// its path and an open descriptor for writing. Errors: "create %s: %s".
struct tempFile {
  std::string path;
  int fd = -1;
};
Result<tempFile> createTempFile(std::string_view prefix, std::string_view suffix);

// A new folder (mode 0700) named prefix followed by a random part.
// Errors: "mkdir %s: %s".
Result<std::string> createTempDir(std::string_view prefix);

}  // namespace zorvin
