// A libzip source over a byte range of a file that is already open: every
// read is a pread at an absolute position, so several archives (one per
// thread) can read the same descriptor side by side, and the file stays the
// one that was opened even when its path is replaced or removed meanwhile.
#pragma once

#include <zip.h>

#include <cstdint>

#include "base/result.h"

namespace zorvin {

// Opens bytes [offset, offset + length) of fd as a ZIP archive, read-only;
// offsets inside it count from its first byte. The descriptor stays owned by
// the caller and must outlive the archive. Error "zip: %s".
Result<zip_t*> openZipRange(int fd, int64_t offset, int64_t length);

}  // namespace zorvin
