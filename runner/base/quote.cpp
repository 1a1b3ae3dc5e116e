/*
 * Turns arbitrary bytes into one printable quoted string. quotedText walks the text from the
 * front: decodeRune measures the next character, printable decides whether its bytes are copied
 * unchanged, and hexEscape spells out the rest. Bytes that do not decode are escaped singly, so
 * malformed input never makes the quoting fail.
 */
#include "base/quote.h"

#include <cstdint>
#include <cstdio>

namespace zorvin {
namespace {

// Decodes one UTF-8 character at the start of text; gives its length, or 0
// when the bytes there are not valid UTF-8.
size_t decodeRune(std::string_view text, char32_t* rune) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  // Leads 0x80 to 0xC1 get 0: they are continuation bytes or could only start overlong two-byte
  // forms.
  size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (length == 0 || length > text.size() || lead >= 0xF5) return 0;
  if (length == 1) {
    *rune = lead;
    return 1;
  }
  // Keeps the lead's payload bits: E2 82 AC starts as 0x2, then becomes 0x82 and finally 0x20AC.
  char32_t value = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  // Indexed by length, this rejects overlong forms: E0 80 AF decodes to 0x2F, below the 0x800 a
  // three-byte form needs.
  static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return 0;
  }
  *rune = value;
  return length;
}

// Characters that do not print: controls, separators other than the space,
// and the common invisible format characters.
bool printable(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0) || r == 0xAD) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F)) return false;
  if ((r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF) return false;
  if ((r >= 0xFFF9 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF) return false;
  return true;
}

std::string hexEscape(const char* format, unsigned value) {
  // The longest escape, \U with eight digits, takes 10 characters and the terminator.
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

}  // namespace

std::string quotedText(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    char32_t rune = 0;
    size_t length = decodeRune(text, &rune);
    if (length == 0) {
      out += hexEscape("\\x%02x", static_cast<unsigned char>(text.front()));
      // Skipping one byte lets decoding resume right after it: E2 followed by 41 gives \xe2 and
      // then A.
      text.remove_prefix(1);
      continue;
    }
    switch (rune) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (printable(rune)) {
          out.append(text.substr(0, length));
        } else if (rune < 0x20 || rune == 0x7F) {
          out += hexEscape("\\x%02x", static_cast<unsigned>(rune));
        } else if (rune < 0x10000) {
          out += hexEscape("\\u%04x", static_cast<unsigned>(rune));
        } else {
          out += hexEscape("\\U%08x", static_cast<unsigned>(rune));
        }
    }
    text.remove_prefix(length);
  }
  return out + "\"";
}

}  // namespace zorvin
