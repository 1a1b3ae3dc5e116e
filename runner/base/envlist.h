// Environment lists: NAME=value texts in order, the last entry of a name
// winning when the list is given to a child process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zorvin {

using EnvList = std::vector<std::string>;

// A copy of the hub's own process environment, every entry in its order.
EnvList processEnvironment();

// The name of an entry: the text before its first "=" (the whole entry when
// it has none).
std::string_view envName(std::string_view entry);

// The list with only the last entry of each name kept, survivors in their
// order. A child must see the last entry of a repeated name, and the C
// library's getenv would take the first.
EnvList lastEntryPerName(const EnvList& env);

// The value of a variable of the hub's environment, empty when unset.
std::string envValue(const char* name);

}  // namespace zorvin
