// Small text helpers shared by the subsystems.
#pragma once

#include <string_view>

namespace zorvin {

// The text without ASCII white space (space, \t, \n, \v, \f, \r) at both ends.
std::string_view trimSpace(std::string_view text);

// Whether the two texts are equal when ASCII letter case is ignored.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace zorvin
