// Fetching an update archive to a temporary file.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zorvin {

// The whole download may take this long, body included.
inline constexpr std::chrono::seconds DOWNLOAD_LIMIT{1200};
inline constexpr std::string_view UPDATE_ARCHIVE_PREFIX = "zorvin-update-";

// GETs the URL (redirects followed) into a new file "zorvin-update-*" with the
// suffix in the system's temporary directory and gives its path. A body of
// more than maxBytes, or announced as such, ends the download. Errors: the
// transport error, "update server returned %s" with the status line's text,
// "the download is larger than %d bytes", the temporary file's error, or
// "write %s: %s"; the file is removed on every error.
Result<std::string> downloadUpdate(const std::string& url, std::string_view suffix,
                                   std::uint64_t maxBytes);

}  // namespace zorvin
