/*
 * Finds the application bundle around the running executable by walking up its resolved path, and
 * maps that executable's place onto another bundle.
 */
#include "update/bundle.h"

#include "base/paths.h"

namespace zorvin {

std::string appBundlePath() {
  auto executable = executablePathAtStart();
  if (!executable) return "";
  return bundleOf(*executable);
}

std::string bundleOf(const std::string& executable) {
  auto resolved = resolveSymlinks(executable);
  if (!resolved) return "";
  std::string macOS = dirName(*resolved);
  std::string contents = dirName(macOS);
  if (baseName(macOS) != "MacOS" || baseName(contents) != "Contents") return "";
  return dirName(contents);
}

Result<std::string> programIn(const std::string& running, const std::string& other) {
  auto executable = executablePathAtStart();
  if (!executable) return executable.error();
  auto resolved = resolveSymlinks(*executable);
  if (!resolved) return resolved.error();
  // The executable's links are resolved by now, so `running` must be a resolved path too, as
  // appBundlePath gives it, or the two may not match.
  auto inside = relativePath(running, *resolved);
  if (!inside) return inside.error();
  return joinPath({other, *inside});
}

}  // namespace zorvin
