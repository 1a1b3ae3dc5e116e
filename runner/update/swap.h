// Putting the new application bundle in the place of the running one.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace zorvin {

// The old bundle stays beside the new one under this suffix until the next
// installation.
inline constexpr std::string_view PREVIOUS_SUFFIX = ".previous";

// Renames the path in one step and makes the rename durable. Errors:
// "rename %s %s: %s", syncDirectory's.
Status renamePath(const std::string& from, const std::string& to);

// Removes "<running>.previous", renames the new bundle to it, then exchanges
// it with the running bundle in one step: at every moment a whole bundle
// stands at the running path, and afterwards the old one is the previous.
// When the exchange fails the running bundle is untouched. Errors:
// renamePath's, exchangeDurably's ("exchange %s %s: %s").
Status swapApp(const std::string& running, const std::string& fresh);

}  // namespace zorvin
