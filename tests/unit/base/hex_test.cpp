/*
 * Checks the exact text of hex and percent encoding, including empty input and bytes outside
 * ASCII.
 */
#include "base/hex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace zorvin {
namespace {

TEST(Hex, LowerCaseDigitsHighHalfFirst) {
  EXPECT_EQ(hexLower(std::vector<std::uint8_t>{0x00, 0x0f, 0xf0, 0xfb, 0xff}), "000ff0fbff");
  EXPECT_EQ(hexLower(std::vector<std::uint8_t>{}), "");
}

TEST(Hex, PercentEncodingEscapesWhatIsNotKept) {
  struct Case {
    std::string_view text;
    std::string encoded;
  } cases[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"p@ss/w:rd?#x%", "p%40ss%2Fw%3Ard%3F%23x%25"},
      {"a b", "a%20b"},
      {std::string_view("\0\xff", 2), "%00%FF"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percentEncode(c.text, unreservedInURL), c.encoded);
  // The predicate is asked about single bytes, not characters: é is C3 A9 in UTF-8, so it becomes
  // two escapes, while "/" and "?" are below 0x80 and stay.
  EXPECT_EQ(percentEncode("/é?", [](unsigned char byte) { return byte < 0x80; }), "/%C3%A9?");
}

}  // namespace
}  // namespace zorvin
