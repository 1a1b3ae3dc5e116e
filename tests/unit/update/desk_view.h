// Reads the desk's published record in tests.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "core/desk.h"

namespace zorvin::testing {

// One member of the desk's status document.
inline std::string deskMember(const desk& d, const std::string& name) {
  return nlohmann::json::parse(d.status()).at(name).get<std::string>();
}

}  // namespace zorvin::testing
