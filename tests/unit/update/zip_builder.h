// Writes small ZIP archives for the updater's tests.
#pragma once

#include <sys/stat.h>
#include <zip.h>

#include <string>
#include <vector>

namespace zorvin::testing {

struct zipEntry {
  std::string name;  // a name ending in "/" is a directory
  std::string content;
  // The Unix mode with its file type (0100755, 040755, 0120777), or 0 to
  // record none.
  uint32_t unixMode = 0100644;
  // MS-DOS attributes, written instead when unixMode is 0.
  uint32_t dosAttributes = 0;
  bool stored = false;  // uncompressed, so that tests can damage the bytes
};

// Creates the archive; false when libzip fails.
inline bool writeZip(const std::string& path, const std::vector<zipEntry>& entries) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) return false;
  for (const auto& entry : entries) {
    zip_int64_t index = -1;
    if (!entry.name.empty() && entry.name.back() == '/') {
      index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      zip_source_t* source =
          zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
      index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_RAW);
      if (index < 0) zip_source_free(source);
    }
    if (index < 0) {
      zip_discard(archive);
      return false;
    }
    auto at = static_cast<zip_uint64_t>(index);
    if (entry.unixMode != 0) {
      zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX, entry.unixMode << 16);
    } else {
      zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_DOS, entry.dosAttributes);
    }
    if (entry.stored) zip_set_file_compression(archive, at, ZIP_CM_STORE, 0);
  }
  return zip_close(archive) == 0;
}

}  // namespace zorvin::testing
