// Small text helpers of the updater.
#pragma once

#include <string_view>

namespace zorvin {

// The text without leading and trailing white space.
std::string_view trimSpace(std::string_view text);

// Whether the two texts are equal when ASCII letter case is ignored.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace zorvin
