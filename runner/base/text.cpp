#include "base/text.h"

namespace zorvin {

std::string trimSpace(std::string_view text) {
  constexpr std::string_view space = " \t\n\v\f\r";
  size_t begin = text.find_first_not_of(space);
  if (begin == std::string_view::npos) return "";
  size_t end = text.find_last_not_of(space);
  return std::string(text.substr(begin, end - begin + 1));
}

}  // namespace zorvin
