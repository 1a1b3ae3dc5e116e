// Small text helpers shared by the subsystems.
#pragma once

#include <string>
#include <string_view>

namespace zorvin {

// The text without ASCII white space (space, \t, \n, \v, \f, \r) at both ends.
std::string trimSpace(std::string_view text);

}  // namespace zorvin
