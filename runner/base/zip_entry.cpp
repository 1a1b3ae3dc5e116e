#include "base/zip_entry.h"

#include <sys/stat.h>
#include <zip.h>

#include <utility>

#include "base/paths.h"

namespace zorvin {
namespace {

constexpr uint32_t MSDOS_READ_ONLY = 0x01;
constexpr uint32_t MSDOS_DIRECTORY = 0x10;
constexpr unsigned MSDOS_FILE_MODE = 0666;
constexpr unsigned MSDOS_READ_ONLY_MODE = 0444;
constexpr int UNIX_MODE_SHIFT = 16;

}  // namespace

zipEntry decodeZipEntry(const zipReader& archive, uint64_t index, unsigned keptModeBits) {
  return decodeZipEntry(index, archive.name(index), archive.attributes(index), keptModeBits);
}

zipEntry decodeZipEntry(uint64_t index, std::string name,
                        const std::optional<zipAttributes>& attributes, unsigned keptModeBits) {
  zipEntry entry{.index = index, .name = std::move(name)};
  entry.cleanedName = cleanPath(entry.name);
  entry.insideTree = entry.cleanedName.front() != '/' && !entry.cleanedName.starts_with("..");
  const zipAttributes found = attributes.value_or(zipAttributes{});
  const unsigned unixMode = found.attributes >> UNIX_MODE_SHIFT;
  if ((found.system == ZIP_OPSYS_UNIX || found.system == ZIP_OPSYS_OS_X) && unixMode != 0) {
    entry.isDir = S_ISDIR(unixMode);
    entry.permission = unixMode & keptModeBits;
  } else {
    entry.isDir = (found.attributes & MSDOS_DIRECTORY) != 0;
    entry.permission =
        (found.attributes & MSDOS_READ_ONLY) != 0 ? MSDOS_READ_ONLY_MODE : MSDOS_FILE_MODE;
  }
  if (entry.name.ends_with('/')) entry.isDir = true;
  if (entry.isDir) entry.permission = UNPACKED_DIR_MODE;
  return entry;
}

}  // namespace zorvin
