// Putting the new application bundle in the place of the running one.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace zorvin {

// The old bundle stays beside the new one under this suffix until the next
// installation.
inline constexpr std::string_view PREVIOUS_SUFFIX = ".previous";

// Renames the path in one step. Errors: "rename %s %s: %s".
Status renamePath(const std::string& from, const std::string& to);

// Removes "<running>.previous", renames the running bundle to it and the new
// bundle to the running one's path. When the second rename fails the old
// bundle is renamed back (its error ignored) and the second error is given.
// Errors: "rename %s %s: %s".
Status swapApp(const std::string& running, const std::string& fresh);

}  // namespace zorvin
