// Lexical path handling and a few file-system facts.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zorvin {

// The shortest lexically equal path: no doubled separators, no "." and no
// ".." except at the start of a relative path; "" gives ".".
std::string cleanPath(std::string_view path);

// Joins the non-empty parts with "/" and cleans the result; all parts empty
// give "".
std::string joinPath(std::initializer_list<std::string_view> parts);

// The path without its last component, cleaned ("." for a bare name).
std::string dirName(std::string_view path);

// The path of target relative to base, both cleaned lexically first ("." when
// equal). Error "cannot make %s relative to %s" when one is absolute and the
// other not, or when base climbs above where target could follow.
Result<std::string> relativePath(std::string_view base, std::string_view target);

// The last component of the path.
std::string baseName(std::string_view path);

// Whether the path exists (symbolic links followed) and is not a directory /
// is a directory. A broken link does not exist.
bool isFile(const std::string& path);
bool isDir(const std::string& path);

// The path with every symbolic link resolved, absolute.
Result<std::string> resolveSymlinks(const std::string& path);

// Remembers the working directory and the executable's path as the operating
// system reports them now; called once at the very start of the process.
void recordStartPaths();

// The absolute path of the running executable as reported at start (links not
// resolved), a relative one completed with the working directory at start.
// Errors: "cannot find executable path", or the error of reading the working
// directory.
Result<std::string> executablePathAtStart();

}  // namespace zorvin
