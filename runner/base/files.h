// Reading and writing whole files, and creating directories, with the
// permissions the hub gives explicitly to what it creates.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/result.h"

namespace zorvin {

// The whole content of the file, or "open %s: <reason>" / "read %s: <reason>".
Result<std::string> readFile(const std::string& path);

// Replaces the file's content. A new file gets exactly `mode`; an existing one
// is truncated and keeps its permission. Errors: "open %s: <reason>",
// "write %s: <reason>".
Status writeFile(const std::string& path, const std::string& content, mode_t mode);

// Creates the directory and its missing parents, each new one with exactly
// `mode`; an existing directory is left as it is. Error: "mkdir %s: <reason>".
Status makeDirs(const std::string& path, mode_t mode);

}  // namespace zorvin
