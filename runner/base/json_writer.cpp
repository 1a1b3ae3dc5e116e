#include "base/json_writer.h"

namespace zorvin {

std::string writeJSON(const nlohmann::json& value, jsonStyle style) {
  // nlohmann keeps object members in a std::map, so they come out in byte
  // order of their names.
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size() + 16);
  // Outside strings JSON has none of these characters, so escaping them
  // everywhere only touches string contents.
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (style.escapeLineSeparators && c == '\xE2' && i + 2 < text.size() &&
               text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace zorvin
