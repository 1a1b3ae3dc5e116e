/*
 * Creates uniquely named files and folders by handing a path template to mkostemps or mkdtemp,
 * which fill in the random part within the string itself and create the entry in the same step.
 */
#include "update/temp_files.h"

#include <fcntl.h>
#include <stdlib.h>

#include <cerrno>

#include "base/files.h"
#include "base/paths.h"
#include "core/settings.h"

namespace zorvin {
namespace {

constexpr std::string_view RANDOM_PART = "XXXXXX";

std::string pattern(std::string_view prefix, std::string_view suffix) {
  return joinPath({systemTempDir(), std::string(prefix) + std::string(RANDOM_PART)}) +
         std::string(suffix);
}

// The name for error messages, with "*" where the random part would stand.
std::string shownPattern(std::string_view prefix, std::string_view suffix) {
  return joinPath({systemTempDir(), std::string(prefix) + "*" + std::string(suffix)});
}

}  // namespace

std::string systemTempDir() {
  return textSetting("TMPDIR");
}

Result<tempFile> createTempFile(std::string_view prefix, std::string_view suffix) {
  std::string path = pattern(prefix, suffix);
  // The suffix length tells the call where the X's end: "pack-XXXXXX.zip" passes 4. The caller has
  // to close the descriptor and remove the file.
  int fd = ::mkostemps(path.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return makeError(errnoText("create", shownPattern(prefix, suffix), errno));
  return tempFile{.path = path, .fd = fd};
}

Result<std::string> createTempDir(std::string_view prefix) {
  std::string path = pattern(prefix, "");
  if (::mkdtemp(path.data()) == nullptr) {
    return makeError(errnoText("mkdir", shownPattern(prefix, ""), errno));
  }
  return path;
}

}  // namespace zorvin
