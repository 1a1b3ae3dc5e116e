// One ZIP entry as an unpacking sees it: its name cleaned, whether it is a
// directory, the permission of the file it becomes, and whether its name stays
// inside the tree it is unpacked into. The payload extraction and the update
// unpacking both decode entries here; what each does with them differs, and
// stands side by side:
//
//   rule                       payload (launcher/extract)       update (update/extract)
//   name outside the tree      refuses the whole archive        skips the entry
//   cleaned name listed twice  refuses the whole archive        the later file is written
//                                (workers write side by side)     over the earlier one
//   bits of a Unix mode kept   rwx, set-id and sticky           rwx
//
// and the same for both:
//   - a Unix mode (written by Unix or macOS) gives the type and permission when
//     it is not 0; a mode of 0, which some writers store when they know none,
//     counts as no mode: a file of 0 could not even be read by the clinic;
//   - without a Unix mode, the MS-DOS attribute byte, which every writer fills
//     in, gives them: read-only 0444, else 0666, and its directory bit;
//   - a name ending in "/" is a directory whatever the attributes say;
//   - every directory is made UNPACKED_DIR_MODE, whatever the archive says: the
//     unpacking must write into it, and the installation must be readable;
//   - a name is outside the tree when its cleaned form is absolute or begins
//     with "..".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/zip_reader.h"

namespace zorvin {

inline constexpr mode_t UNPACKED_DIR_MODE = 0755;
// The bits of a Unix mode kept: the permission alone, or with the set-user-id,
// set-group-id and sticky bits.
inline constexpr unsigned ZIP_PERMISSION_BITS = 0777;
inline constexpr unsigned ZIP_MODE_BITS = 07777;

struct zipEntry {
  uint64_t index = 0;       // position in the central directory
  std::string name;         // exactly as stored
  std::string cleanedName;  // cleaned lexically; "." for an empty name
  bool isDir = false;
  bool insideTree = false;
  unsigned permission = 0;  // of a file; UNPACKED_DIR_MODE for a directory
};

// The entry at a central-directory position below the reader's entryCount(),
// keeping keptModeBits of a Unix mode.
zipEntry decodeZipEntry(const zipReader& archive, uint64_t index, unsigned keptModeBits);
// The same from the name and attributes as stored (none: unreadable).
zipEntry decodeZipEntry(uint64_t index, std::string name,
                        const std::optional<zipAttributes>& attributes, unsigned keptModeBits);

}  // namespace zorvin
