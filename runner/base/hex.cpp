/*
 * Splits each byte into two four-bit indexes into the digit table, so 0xa7 gives "a" (10) then
 * "7"; the URL test compares ASCII ranges, whatever the locale.
 */
#include "base/hex.h"

namespace zorvin {

std::string hexLower(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    text += HEX_LOWER_DIGITS[byte >> 4];
    text += HEX_LOWER_DIGITS[byte & 0xf];
  }
  return text;
}

bool unreservedInURL(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

}  // namespace zorvin
