// The hub's JSON writer: compact, members in ascending byte order of their
// names, "<", ">" and "&" escaped so that a document is safe inside a page.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace zorvin {

struct jsonStyle {
  // Also writes U+2028 and U+2029 as \u2028 and \u2029.
  bool escapeLineSeparators = false;
};

// The value as compact JSON text without a trailing line feed. Strings that
// are not valid UTF-8 have each bad sequence written as U+FFFD.
std::string writeJSON(const nlohmann::json& value, jsonStyle style = {});

}  // namespace zorvin
