// Reading and writing whole files, and creating directories, with the
// permissions the hub gives explicitly to what it creates.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/result.h"

namespace zorvin {

// "<operation> <path>: <the error number's text>", the error text of a
// failed system call on a path.
std::string errnoText(std::string_view operation, const std::string& path, int error);

// Writes every byte of the data to the descriptor, writing again after a
// signal interrupted a write; false, with errno set, when a write fails.
bool writeAll(int fd, std::string_view data);

// The whole content of the file, or "open %s: <reason>" / "read %s: <reason>".
Result<std::string> readFile(const std::string& path);

// Replaces the file's content durably (writeFileDurably, base/durable_file.h):
// never truncated in place; the new file has exactly `mode`. Errors: those of
// writeFileDurably.
Status writeFile(const std::string& path, const std::string& content, mode_t mode);

// Creates the directory and its missing parents, each new one with exactly
// `mode` and durable (its parent synced); an existing directory is left as it
// is. Errors: "mkdir %s: <reason>", syncDirectory's.
Status makeDirs(const std::string& path, mode_t mode);

}  // namespace zorvin
