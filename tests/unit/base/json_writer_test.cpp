/*
 * Pins the exact text writeJSON produces, from key order and escapes to the handling of bytes that
 * are not UTF-8.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

namespace zorvin {
namespace {

TEST(JSONWriterTest, SortedCompactAndSafeInsideAPage) {
  nlohmann::json doc = {{"phase", "running"}, {"detail", "<a href='x'>&</a>"}, {"address", ""}};
  EXPECT_EQ(writeJSON(doc),
            R"({"address":"","detail":"\u003ca href='x'\u003e\u0026\u003c/a\u003e","phase":"running"})");
}

TEST(JSONWriterTest, LineSeparatorsOnlyWhenAsked) {
  nlohmann::json doc = {{"d", "a\u2028b\u2029c جاري"}};
  EXPECT_EQ(writeJSON(doc), "{\"d\":\"a\u2028b\u2029c جاري\"}");
  EXPECT_EQ(writeJSON(doc, {.escapeLineSeparators = true}), R"({"d":"a\u2028b\u2029c جاري"})");
}

TEST(JSONWriterTest, InvalidUTF8BecomesReplacementCharacter) {
  nlohmann::json doc = {{"m", std::string("ok\xff", 3)}};
  EXPECT_EQ(writeJSON(doc), "{\"m\":\"ok\uFFFD\"}");
}

}  // namespace
}  // namespace zorvin
