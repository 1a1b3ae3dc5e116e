#include "launcher/payload.h"

#include <gtest/gtest.h>

#include "base/hex.h"
#include "support/temp_tree.h"
#include "zip_fixture.h"

namespace zorvin {
namespace {

using testing::TempTree;

// The literal is split because a hex escape takes in every hex digit that follows: in "\x7fELF"
// the E would become part of the number.
const std::string PROGRAM =
    "\x7f"
    "ELF pretend program bytes";
// Exactly 32 characters, used as raw bytes although they look like hex digits.
const std::string IDENTIFIER = "0123456789abcdef0123456789ABCDEF";

struct trailerCase {
  const char* what;
  std::string bytes;
};

TEST(OpenPayload, RefusesInvalidTrailers) {
  const std::string zip = testing::buildZip({{.name = "a", .data = "x"}});
  // Size of a whole file built from PROGRAM and zip. The trailer starts at size - 40, so that
  // offset would leave an empty payload, and size - 39 points inside the trailer.
  const int64_t size = static_cast<int64_t>(PROGRAM.size() + zip.size() + 40);
  // The rows try to break one rule at a time. With no program, offset zero does point at "PK" and
  // must still be refused; "PQ" shows that the second letter is checked too.
  const trailerCase cases[] = {
      {"empty file", ""},
      {"shorter than a trailer", std::string(39, 'P')},
      {"exactly a trailer", testing::withTrailer("", "", 0, IDENTIFIER)},
      {"offset zero", testing::withTrailer(PROGRAM, zip, 0, IDENTIFIER)},
      {"offset zero at a PK", testing::withTrailer("", zip, 0, IDENTIFIER)},
      {"negative offset", testing::withTrailer(PROGRAM, zip, -5, IDENTIFIER)},
      {"offset at the trailer", testing::withTrailer(PROGRAM, zip, size - 40, IDENTIFIER)},
      {"offset past the trailer", testing::withTrailer(PROGRAM, zip, size - 39, IDENTIFIER)},
      {"offset past the file", testing::withTrailer(PROGRAM, zip, size + 100, IDENTIFIER)},
      {"no PK at the offset", testing::withTrailer(PROGRAM, zip, 1, IDENTIFIER)},
      {"only P at the offset",
       testing::withTrailer(PROGRAM, "PQ" + zip, static_cast<int64_t>(PROGRAM.size()), IDENTIFIER)},
  };
  TempTree tree;
  for (const auto& c : cases) {
    std::string path = tree.file("exe", c.bytes);
    payload found = openPayload(path);
    EXPECT_FALSE(found.found()) << c.what;
  }
  EXPECT_FALSE(openPayload(tree.path("missing")).found());
  EXPECT_FALSE(openPayload(tree.root()).found()) << "a directory";
}

TEST(OpenPayload, FindsTheRangeAndIdentifier) {
  TempTree tree;
  const std::string zip = testing::buildZip({{.name = "a", .data = "x"}});
  std::string path = tree.file("exe", testing::appendPayload(PROGRAM, zip, IDENTIFIER));
  payload found = openPayload(path);
  ASSERT_TRUE(found.found());
  EXPECT_EQ(found.path(), path);
  EXPECT_EQ(found.offset(), static_cast<int64_t>(PROGRAM.size()));
  EXPECT_EQ(found.length(), static_cast<int64_t>(zip.size()));
  EXPECT_EQ(std::string(found.identifier().begin(), found.identifier().end()), IDENTIFIER);
  EXPECT_EQ(hexLower(found.identifier()).substr(0, 12), "303132333435");
  EXPECT_EQ(hexLower(found.identifier()).size(), 64u);
}

TEST(OpenPayload, AcceptsTheSmallestPayload) {
  // One byte of program, "PK" as the whole payload: valid by the trailer's rules.
  TempTree tree;
  // The file has 1 + 2 + 40 = 43 bytes, so the payload starts at 1 and its length is 43 - 40 - 1 =
  // 2.
  std::string path = tree.file("exe", testing::appendPayload("#", "PK", IDENTIFIER));
  payload found = openPayload(path);
  ASSERT_TRUE(found.found());
  EXPECT_EQ(found.offset(), 1);
  EXPECT_EQ(found.length(), 2);
}

}  // namespace
}  // namespace zorvin
