// How much room a folder takes and how much its file system has left, and
// whether that file system can clone files (copy-on-write copies that take
// no room until one side changes).
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace zorvin {

// The bytes the file system lets an unprivileged writer still use there.
// Error: "statvfs %s: <reason>".
Result<std::uint64_t> freeBytes(const std::string& path);

// The room the folder's files take on disk (allocated blocks, links not
// followed). Error: "size of %s: <reason>".
Result<std::uint64_t> treeBytes(const std::string& dir);

// Whether the two paths lie on one file system (false when either is
// missing): then their room is one.
bool sameFileSystem(const std::string& a, const std::string& b);

// Whether a file in the folder can be cloned: tried on a small file made and
// removed there (FICLONE on Linux, clonefile on macOS).
bool canCloneIn(const std::string& dir);

}  // namespace zorvin
