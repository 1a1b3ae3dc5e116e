/*
 * Trims and compares ASCII text without using the locale; trimSpace returns a view into the
 * caller's characters, which must outlive it.
 */
#include "base/text.h"

#include <algorithm>

namespace zorvin {
namespace {

constexpr std::string_view WHITE_SPACE = " \t\n\v\f\r";

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  size_t first = text.find_first_not_of(WHITE_SPACE);
  // Empty or blank text ends here, since substr would throw with npos as its start.
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(WHITE_SPACE);
  return text.substr(first, last - first + 1);
}

bool equalFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace zorvin
