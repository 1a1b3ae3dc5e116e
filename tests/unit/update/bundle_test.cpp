/*
 * Lays out empty executables and symbolic links in a temporary tree and checks which folder
 * bundleOf names for each path. The answer is the folder two levels above a program that lies in
 * Contents/MacOS, whatever that folder is called. Other places, and a program that does not exist,
 * give an empty string.
 */
#include "update/bundle.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_tree.h"

namespace zorvin {
namespace {

TEST(BundleOf, FindsTheFolderAboveContentsMacOS) {
  testing::TempTree tree;
  std::string program = tree.file("Zorvin.app/Contents/MacOS/Zorvin", "", true);
  tree.file("Renamed/Contents/MacOS/zorvin-hub", "", true);
  tree.file("Zorvin.app/Contents/Resources/zorvin-hub", "", true);
  tree.file("plain/zorvin-hub", "", true);
  // MacOS2 begins like MacOS, so a match on the beginning of the name would wrongly accept it.
  tree.file("macos/Contents/MacOS2/zorvin-hub", "", true);
  tree.dir("bin");
  std::filesystem::create_symlink(program, tree.path("bin/zorvin"));
  // The link's own place would pass; its target in plain/ must decide.
  std::filesystem::create_symlink(tree.path("plain/zorvin-hub"),
                                  tree.path("Zorvin.app/Contents/MacOS/link"));

  struct testCase {
    std::string executable;
    std::string want;
  };
  const testCase cases[] = {
      {program, tree.path("Zorvin.app")},
      {tree.path("Renamed/Contents/MacOS/zorvin-hub"), tree.path("Renamed")},
      {tree.path("Zorvin.app/Contents/MacOS/../MacOS/Zorvin"), tree.path("Zorvin.app")},
      // Links are resolved first: what counts is where the program lies.
      {tree.path("bin/zorvin"), tree.path("Zorvin.app")},
      {tree.path("Zorvin.app/Contents/MacOS/link"), ""},
      {tree.path("Zorvin.app/Contents/Resources/zorvin-hub"), ""},
      {tree.path("plain/zorvin-hub"), ""},
      {tree.path("macos/Contents/MacOS2/zorvin-hub"), ""},
      {tree.path("Zorvin.app/Contents/MacOS/missing"), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bundleOf(c.executable), c.want) << c.executable;
  }
}

}  // namespace
}  // namespace zorvin
