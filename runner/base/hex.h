// Bytes written as hexadecimal digits: lower-case hex text, and the
// percent-encoding of URLs and header values.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zorvin {

inline constexpr std::string_view HEX_LOWER_DIGITS = "0123456789abcdef";
inline constexpr std::string_view HEX_UPPER_DIGITS = "0123456789ABCDEF";

// Two lower-case hexadecimal digits per byte, high half first.
std::string hexLower(std::span<const std::uint8_t> bytes);

// Whether the byte is one of URLs' unreserved characters: A-Z, a-z, 0-9, "-",
// ".", "_" and "~".
bool unreservedInURL(unsigned char byte);

// The text with every byte for which kept(byte) is false written as "%XX",
// upper-case digits. A template, so that the front door's escaping of every
// request path keeps its test inlined.
template <typename Kept>
std::string percentEncode(std::string_view text, Kept kept) {
  std::string encoded;
  encoded.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (kept(byte)) {
      encoded += c;
      continue;
    }
    encoded += '%';
    encoded += HEX_UPPER_DIGITS[byte >> 4];
    encoded += HEX_UPPER_DIGITS[byte & 0xf];
  }
  return encoded;
}

}  // namespace zorvin
