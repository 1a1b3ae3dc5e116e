/*
 * Runs decodeZipEntry over two tables without opening an archive: one varies the attributes to
 * test type and permission, the other varies the name to test cleaning and containment.
 */
#include "base/zip_entry.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <optional>
#include <string>

namespace zorvin {
namespace {

// The Unix mode fills the upper 16 bits of the attributes and the DOS bits lie in the lower ones,
// so this leaves every DOS bit clear. A mode of 0 therefore gives attributes of 0.
zipAttributes unixMode(uint32_t mode) {
  return {.system = ZIP_OPSYS_UNIX, .attributes = mode << 16};
}
zipAttributes dos(uint8_t system, uint32_t attributes) {
  return {.system = system, .attributes = attributes};
}

TEST(ZipEntry, TypeAndPermissionFromTheUnixModeElseTheDosBits) {
  struct Case {
    const char* name;
    std::optional<zipAttributes> attributes;
    bool isDir;
    unsigned permission;  // with every mode bit kept
    // Expected with ZIP_PERMISSION_BITS. It differs from permission only in the setuid row, where
    // 04750 loses its setuid bit and becomes 0750.
    unsigned permissionOnly;
  } cases[] = {
      {"exec", unixMode(0100755), false, 0755, 0755},
      {"setuid", unixMode(0104750), false, 04750, 0750},
      {"mac", zipAttributes{.system = ZIP_OPSYS_OS_X, .attributes = 0100600u << 16}, false, 0600,
       0600},
      {"link", unixMode(0120777), false, 0777, 0777},
      // A Unix mode of 0 is no mode: the DOS bits decide.
      {"nomode", unixMode(0), false, 0666, 0666},
      {"nomode-readonly", zipAttributes{.system = ZIP_OPSYS_UNIX, .attributes = 0x01}, false, 0444,
       0444},
      {"dos", dos(ZIP_OPSYS_DOS, 0x20), false, 0666, 0666},
      {"ntfs-readonly", dos(ZIP_OPSYS_WINDOWS_NTFS, 0x21), false, 0444, 0444},
      {"acorn-readonly", dos(ZIP_OPSYS_ACORN_RISC, 0x01), false, 0444, 0444},
      {"unreadable", std::nullopt, false, 0666, 0666},
      // Directories are made UNPACKED_DIR_MODE whatever the archive says.
      {"private-dir", unixMode(040700), true, 0755, 0755},
      {"open-dir", unixMode(041777), true, 0755, 0755},
      {"dosdir", dos(ZIP_OPSYS_DOS, 0x10), true, 0755, 0755},
      {"slash/", unixMode(0100644), true, 0755, 0755},
  };
  for (const auto& c : cases) {
    zipEntry all = decodeZipEntry(7, c.name, c.attributes, ZIP_MODE_BITS);
    zipEntry some = decodeZipEntry(7, c.name, c.attributes, ZIP_PERMISSION_BITS);
    EXPECT_EQ(all.isDir, c.isDir) << c.name;
    EXPECT_EQ(all.permission, c.permission) << c.name;
    EXPECT_EQ(some.permission, c.permissionOnly) << c.name;
    EXPECT_EQ(all.index, 7u);
    EXPECT_EQ(all.name, c.name);
  }
}

// Cleaning works on the text of the name: "a/../../x" becomes "../x", which leaves the tree, while
// an empty name becomes "." and stays inside. A name that merely begins with two dots, "..x", is
// expected to count as outside too.
TEST(ZipEntry, CleanedNameAndWhetherItStaysInsideTheTree) {
  struct Case {
    const char* name;
    const char* cleaned;
    bool inside;
  } cases[] = {
      {"a/../b", "b", true}, {"c//d/./e", "c/d/e", true}, {"", ".", true},
      {"./", ".", true},     {"dir/", "dir", true},       {"/etc/x", "/etc/x", false},
      {"/", "/", false},     {"../x", "../x", false},     {"a/../../x", "../x", false},
      {"..", "..", false},   {"..x", "..x", false},
  };
  for (const auto& c : cases) {
    // The mode is the same regular file in each row, so only the name can change the result.
    zipEntry entry = decodeZipEntry(0, c.name, unixMode(0100644), ZIP_MODE_BITS);
    EXPECT_EQ(entry.cleanedName, c.cleaned) << c.name;
    EXPECT_EQ(entry.insideTree, c.inside) << c.name;
  }
}

}  // namespace
}  // namespace zorvin
