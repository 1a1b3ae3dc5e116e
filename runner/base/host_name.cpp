/*
 * Holds back one byte of the zero-filled buffer, so the name is terminated even at full length.
 */
#include "base/host_name.h"

#include <unistd.h>

#include <array>

namespace zorvin {

std::string localHostName() {
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) return "";
  return name.data();
}

}  // namespace zorvin
