// Unpacking the payload into a fresh version directory: names checked before
// anything is written, every directory made in one pass, the files written by
// a few workers (as many as the processors the process may use) once both are
// done; the workers start as soon as the archive is open and unpack their
// first files meanwhile, once the entries are listed. Entries are decoded by
// base/zip_entry.h, which states the payload's rules beside the update's.
// The workers read entries of a bounded size whole through one reader, taking
// turns, and inflate them in one call each; a larger entry is streamed
// through a reader of the worker's own. Large files go first; files with the
// same stored bytes (links stored as the files they point to) are inflated
// once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "base/zip_entry.h"
#include "base/zip_reader.h"
#include "launcher/payload.h"

namespace zorvin {

inline constexpr int64_t EXTRACT_MAX_WORKERS = 4;
// Files of this size or more are written first, largest first.
inline constexpr uint64_t EXTRACT_LARGE_FILE_SIZE = 1024 * 1024;
// Files of this size or more with the same declared size, CRC-32 and stored
// size are compared: the same stored bytes are unpacked once.
inline constexpr uint64_t EXTRACT_SHARED_MIN_SIZE = 64 * 1024;
// Progress goes out every this many files and for the last one.
inline constexpr int64_t EXTRACT_PROGRESS_EVERY = 25;

// Receives the files done so far and the number to reach. Called from several
// threads; reports may arrive out of order.
using fileProgress = std::function<void(int64_t done, int64_t total)>;

// One reader of the payload's byte range; error "zip: %s".
Result<std::unique_ptr<zipReader>> openPayloadArchive(const payload& source);

// Unpacks the payload into versionDir, which is removed first. Errors: the
// removal's, the archive's, "archive path %s is not allowed" (the name as
// stored) or "archive path %s appears twice" (the later entry's name as stored,
// its cleaned name being an earlier entry's) before anything is written, a
// directory's before any file is written, or the first file error after every
// other file was written (then without a final progress report).
Status extractPayload(const payload& source, const std::string& versionDir,
                      const fileProgress& progress);
// The same with the archive opened beforehand by openPayloadArchive (or its
// error): a caller that starts threads before unpacking opens it first, while
// the process still runs one thread, which reads the archive faster
// (base/time_zone_pin.h). The errors come in the same order.
Status extractPayload(const payload& source, Result<std::unique_ptr<zipReader>> archive,
                      const std::string& versionDir, const fileProgress& progress);

}  // namespace zorvin
