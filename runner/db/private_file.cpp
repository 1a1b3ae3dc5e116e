#include "db/private_file.h"

#include "base/files.h"

namespace zorvin {

Status writePrivateFile(const std::string& path, const std::string& content) {
  return writeFile(path, content, PRIVATE_FILE_MODE);
}

}  // namespace zorvin
