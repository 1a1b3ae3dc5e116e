// The application bundle that the program runs from.
#pragma once

#include <string>

namespace zorvin {

// The bundle folder (the parent of "Contents") when the running executable,
// links resolved, lies in a folder "MacOS" inside a folder "Contents"; empty
// otherwise or when its path is unknown. The folder's own name is not checked.
std::string appBundlePath();

// appBundlePath for an executable at the given absolute path.
std::string bundleOf(const std::string& executable);

}  // namespace zorvin
