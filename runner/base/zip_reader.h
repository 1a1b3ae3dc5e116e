// Reading a ZIP archive with libzip: an archive on a byte range of a file, the
// facts of its entries as stored, and one entry's data copied into a new file,
// streamed, or its stored bytes read whole to be unpacked in one call.
// The payload extraction and the update unpacking both read through it, and
// decode its entries by base/zip_entry.h.
//
// A reader must not be used by two threads at once: workers take turns on one
// (under a lock of theirs) or each opens its own, on the same descriptor.
// Small reads (the central directory, local headers, small entries) are
// served from a read-ahead buffer of the reader's own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/scratch_buffer.h"

struct zip;

namespace zorvin {

// Entries up to this size, stored or deflated, can be read whole (readWhole)
// and unpacked in one call; larger ones are streamed (copyToFile).
inline constexpr uint64_t WHOLE_ENTRY_LIMIT = 16 * 1024 * 1024;

// What the archive declares of an entry that can be read whole.
struct wholeFacts {
  uint64_t storedSize = 0;
  uint64_t size = 0;
  uint32_t crc = 0;
  bool deflated = false;  // else stored as they are
};

// The external attributes of an entry and the system that wrote them.
struct zipAttributes {
  uint8_t system = 0;  // ZIP_OPSYS_*
  uint32_t attributes = 0;
};

class zipReader {
 public:
  // Opens bytes [offset, offset + length) of the open file fd as a ZIP archive
  // (length -1: to the end); offsets inside it count from its first byte.
  // Reads go through the descriptor at absolute positions, never by a path:
  // readers on one descriptor can work side by side, and a file replaced at
  // its path meanwhile is not seen. The descriptor stays the caller's and must
  // outlive the reader. The error is libzip's text alone (or the system's,
  // when the file's size cannot be had), for the caller to prefix.
  static Result<std::unique_ptr<zipReader>> open(int fd, int64_t offset, int64_t length);
  ~zipReader();
  zipReader(const zipReader&) = delete;
  zipReader& operator=(const zipReader&) = delete;

  int64_t entryCount() const;
  // The entry's name exactly as stored; empty when it cannot be read.
  std::string name(uint64_t index) const;
  std::optional<zipAttributes> attributes(uint64_t index) const;
  // The entry's uncompressed size as the archive declares it (not checked
  // against its data); none when the archive records no size. Errors:
  // "read entry size: %s".
  Result<std::optional<uint64_t>> declaredSize(uint64_t index) const;

  // Creates the file `target` with the mode (less the file-creation mask) and
  // copies the entry's data into it. Errors: "read <name>: %s" (CRC-32 and
  // size checks included), "open <target>: %s", "write <target>: %s",
  // "close <target>: %s".
  Status copyToFile(uint64_t index, const std::string& target, mode_t mode);
  // The facts of an entry of at most WHOLE_ENTRY_LIMIT bytes, stored or
  // deflated and not encrypted, whose stored bytes can then be read whole
  // (readWhole), to be unpacked in one call (base/whole_inflate.h) and
  // checked. None for any other entry: copyToFile takes those, and the entries
  // whose bytes cannot be read whole or do not check, and gives the error.
  std::optional<wholeFacts> wholeFactsOf(uint64_t index) const;
  // The stored bytes of the entry whose facts wholeFactsOf gave, read into
  // `buffer`, leaving the reader free for other work while they are unpacked;
  // none when they cannot be read whole.
  std::optional<std::string_view> readWhole(uint64_t index, const wholeFacts& facts,
                                            scratchBuffer& buffer);
  // Whether the stored bytes of the entry whose facts wholeFactsOf gave are
  // `expected`, read and compared piece by piece; false as well when they
  // cannot be read.
  bool storedBytesAre(uint64_t index, const wholeFacts& facts, std::string_view expected);

 private:
  explicit zipReader(::zip* archive) : archive_(archive) {}
  ::zip* archive_;
};

// Creates the file `target` with the mode (less the file-creation mask),
// holding `data`: an entry's data that was unpacked whole. Errors as
// copyToFile's: "open <target>: %s", "write <target>: %s", "close <target>: %s".
Status writeEntryFile(const std::string& target, mode_t mode, std::string_view data);

}  // namespace zorvin
