// Unpacking an update archive into a fresh temporary folder.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace zorvin {

inline constexpr std::string_view EXTRACTION_PREFIX = "zorvin-app-";
// The new bundle inside the extraction folder, and its program inside it.
inline constexpr std::string_view NEW_BUNDLE_NAME = "Zorvin.app";
inline constexpr std::string_view BUNDLE_PROGRAM = "Contents/MacOS/Zorvin";

// Unpacks every entry of the ZIP archive into a new folder "zorvin-app-*" in
// the system's temporary directory and gives the path of "Zorvin.app" in it.
// Entries whose cleaned name is empty, "." or outside the folder are skipped
// (base/zip_entry.h states these rules beside the payload's). Every entry that is not a
// directory, links included, becomes a regular file with the entry's
// permission bits. Nothing is unpacked when the sizes the archive declares
// add up to more than the temporary directory's file system has free.
// Errors: the archive's, "the update unpacks to %d bytes and %s has %d free",
// the folder's or an entry's error, or "the update does not contain the
// Zorvin app"; the folder is removed then.
Result<std::string> extractApp(const std::string& archivePath);

}  // namespace zorvin
