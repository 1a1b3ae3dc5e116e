/*
 * Feeds JSON texts to readManifest and then asks hand-built manifests which file and signature
 * belong to a platform. Reading is lenient about the spelling of names and about unknown members,
 * but strict about the type of the known ones. Texts are kept as they were written; the white
 * space goes only when fileFor, signatureFor or firstSet picks one.
 */
#include "update/manifest.h"

#include <gtest/gtest.h>

namespace zorvin {
namespace {

TEST(ReadManifest, MatchesMemberNamesWithoutCase) {
  auto manifest = readManifest(
      R"({"VERSION":" 2026.12 ","Darwin_AMD64":"a.zip","MAC_intel":"b.zip",)"
      R"("darwin_amd64_ED25519":"c2ln","Windows":"w.exe","notes":{"version":5},"x":[1,true]})");
  ASSERT_TRUE(manifest) << manifest.error().text;
  // The spaces are still there, so a caller that compares versions sees exactly what the feed
  // sent. The number in the nested "version" is not taken for the top-level member and causes no
  // error.
  EXPECT_EQ(manifest->Version, " 2026.12 ");
  EXPECT_EQ(manifest->DarwinAmd64, "a.zip");
  EXPECT_EQ(manifest->MacIntel, "b.zip");
  EXPECT_EQ(manifest->DarwinAmd64Ed25519, "c2ln");
  EXPECT_EQ(manifest->Windows, "w.exe");
  EXPECT_EQ(manifest->DarwinArm64, "");
}

TEST(ReadManifest, ReadsOnlyTheFirstValue) {
  // Reading stops after the first complete value, so even text that is not JSON may follow it.
  auto manifest = readManifest(R"({"version":"2026.12"} {"version":"2027.1"} not json)");
  ASSERT_TRUE(manifest) << manifest.error().text;
  EXPECT_EQ(manifest->Version, "2026.12");
}

TEST(ReadManifest, LaterSpellingOfAMemberWins) {
  auto manifest =
      readManifest(R"({"version":"1","Version":"2","darwin_amd64":"a","DARWIN_AMD64":null})");
  ASSERT_TRUE(manifest) << manifest.error().text;
  EXPECT_EQ(manifest->Version, "2");
  EXPECT_EQ(manifest->DarwinAmd64, "");
}

TEST(ReadManifest, NullBodyIsAnEmptyManifest) {
  auto manifest = readManifest("null");
  ASSERT_TRUE(manifest) << manifest.error().text;
  EXPECT_EQ(manifest->Version, "");
}

TEST(ReadManifest, RefusesValuesThatAreNotStrings) {
  struct testCase {
    const char* body;
    const char* error;
  };
  // The message gives the member's lowercase name whatever the feed's spelling, as "Mac_Intel"
  // shows. A body that is valid JSON but no object has its own message.
  const testCase cases[] = {
      {R"({"version":2026.12})", R"(member "version" is not a string)"},
      {R"({"Mac_Intel":true})", R"(member "mac_intel" is not a string)"},
      {R"({"darwin_amd64_ed25519":["x"]})", R"(member "darwin_amd64_ed25519" is not a string)"},
      {R"({"windows":{"url":"x"}})", R"(member "windows" is not a string)"},
      {R"(["version"])", "not a JSON object"},
      {R"("2026.12")", "not a JSON object"},
  };
  for (const auto& c : cases) {
    auto manifest = readManifest(c.body);
    ASSERT_FALSE(manifest) << c.body;
    EXPECT_EQ(manifest.error().text, c.error) << c.body;
  }
}

TEST(ReadManifest, RefusesBrokenJSON) {
  for (const char* body : {"", "   ", R"({"version":"2026.12")", "{version:1}"}) {
    EXPECT_FALSE(readManifest(body)) << body;
  }
}

TEST(FileFor, ChoosesThePlatformsFirstSetCandidate) {
  // Sets both names for each Mac, so the cases show that the Darwin members win over MacArm and
  // MacIntel.
  updateManifest both{.DarwinArm64 = "arm.zip",
                      .DarwinAmd64 = " intel.zip ",
                      .WindowsAmd64 = "win.exe",
                      .MacArm = "arm2.zip",
                      .MacIntel = "intel2.zip"};
  updateManifest seconds{.Windows = "w2.exe", .MacArm = "arm2.zip", .MacIntel = "intel2.zip"};
  // White space alone counts as unset, so the choice falls through to MacIntel.
  updateManifest blanks{.DarwinAmd64 = "   ", .MacIntel = "https://cdn.example/Z.zip"};
  updateManifest none;
  struct testCase {
    const updateManifest* manifest;
    const char* platform;
    const char* want;
  };
  // When no candidate is set, a known platform gets a fixed file name. An unknown platform gets an
  // empty text even from a full manifest.
  const testCase cases[] = {
      {&both, "darwin/amd64", "intel.zip"},
      {&both, "darwin/arm64", "arm.zip"},
      {&both, "windows/amd64", "win.exe"},
      {&seconds, "darwin/amd64", "intel2.zip"},
      {&seconds, "darwin/arm64", "arm2.zip"},
      {&seconds, "windows/amd64", "w2.exe"},
      {&blanks, "darwin/amd64", "https://cdn.example/Z.zip"},
      {&none, "darwin/amd64", "Zorvin-Mac-Intel.zip"},
      {&none, "darwin/arm64", "Zorvin-Mac-Apple-Silicon.zip"},
      {&none, "windows/amd64", "Zorvin.exe"},
      {&both, "linux/amd64", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.manifest->fileFor(c.platform), c.want) << c.platform;
  }
}

TEST(SignatureFor, NamesThePlatformsFirstMember) {
  // The Intel file is given under MacIntel, yet its signature is still read from the darwin_amd64
  // member.
  updateManifest manifest{.MacIntel = "intel.zip",
                          .DarwinArm64Ed25519 = "arm",
                          .DarwinAmd64Ed25519 = " intel\n",
                          .WindowsAmd64Ed25519 = "win"};
  EXPECT_EQ(manifest.signatureFor("darwin/amd64"), "intel");
  EXPECT_EQ(manifest.signatureFor("darwin/arm64"), "arm");
  EXPECT_EQ(manifest.signatureFor("windows/amd64"), "win");
  EXPECT_EQ(manifest.signatureFor("linux/amd64"), "");
}

TEST(FirstSet, SkipsBlankTexts) {
  EXPECT_EQ(firstSet({"", " \t", "\n b \n", "c"}), "b");
  EXPECT_EQ(firstSet({"", "  "}), "");
  EXPECT_EQ(firstSet({}), "");
}

}  // namespace
}  // namespace zorvin
