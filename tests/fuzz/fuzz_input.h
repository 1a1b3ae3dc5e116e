// What the fuzz targets share: cutting one input into several texts, and the
// reference form of a text that went through the JSON writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace zorvin::fuzz {

// Cuts the input into `count` texts. A backslash followed by a backslash is
// one backslash; a backslash followed by any other byte ends the text, so
// every byte value can appear in every text. The last text takes the rest.
inline std::vector<std::string> takeTexts(const uint8_t* data, size_t size, size_t count) {
  std::vector<std::string> texts(count);
  size_t field = 0;
  for (size_t i = 0; i < size; ++i) {
    char c = static_cast<char>(data[i]);
    if (c == '\\' && field + 1 < count && i + 1 < size) {
      ++i;
      if (data[i] != '\\') {
        ++field;
        continue;
      }
    }
    texts[field] += c;
  }
  return texts;
}

// The text with every ill-formed UTF-8 sequence (its maximal subpart) written
// as U+FFFD, the way a careful decoder reads it.
inline std::string validUTF8(std::string_view text) {
  constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
    uint8_t lead = byte(i);
    size_t length = 0;
    uint8_t low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    if (length == 0) {
      out += REPLACEMENT;
      ++i;
      continue;
    }
    size_t good = 1;
    while (good < length && i + good < text.size()) {
      uint8_t next = byte(i + good);
      uint8_t from = good == 1 ? low : 0x80, to = good == 1 ? high : 0xBF;
      if (next < from || next > to) break;
      ++good;
    }
    if (good == length) {
      out += text.substr(i, length);
    } else {
      out += REPLACEMENT;
    }
    i += good;
  }
  return out;
}

// Ends the run as a finding, with what was expected, on the fuzzer's log.
inline void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

}  // namespace zorvin::fuzz
