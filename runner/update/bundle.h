// The application bundle that the program runs from.
#pragma once

#include <string>

#include "base/result.h"

namespace zorvin {

// The bundle folder (the parent of "Contents") when the running executable,
// links resolved, lies in a folder "MacOS" inside a folder "Contents"; empty
// otherwise or when its path is unknown. The folder's own name is not checked.
std::string appBundlePath();

// appBundlePath for an executable at the given absolute path.
std::string bundleOf(const std::string& executable);

// The path the running program would have inside another bundle: its path
// inside `running` (links resolved) put under `other`. Errors:
// executablePathAtStart's, resolveSymlinks's, relativePath's.
Result<std::string> programIn(const std::string& running, const std::string& other);

}  // namespace zorvin
