/*
 * Narrows an existing file's mode before writing to it; a missing file (ENOENT) is left for
 * writeFile to create.
 */
#include "db/private_file.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"

namespace zorvin {

Status writePrivateFile(const std::string& path, const std::string& content) {
  if (::chmod(path.c_str(), PRIVATE_FILE_MODE) != 0 && errno != ENOENT) {
    return makeError(errnoText("chmod", path, errno));
  }
  return writeFile(path, content, PRIVATE_FILE_MODE);
}

}  // namespace zorvin
