/*
 * Copies the text byte by byte, replacing characters that have a meaning in markup. The single
 * pass keeps the "&" of an entity just written from being escaped again.
 */
#include "base/markup.h"

namespace zorvin {

std::string escapeMarkup(std::string_view text, bool forAttribute) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += forAttribute ? "&#34;" : "\"";
        break;
      case '\'':
        escaped += forAttribute ? "&#39;" : "'";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

}  // namespace zorvin
