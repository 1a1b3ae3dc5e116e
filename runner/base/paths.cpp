/*
 * Cleans, joins, splits and relates paths purely as text, beside a few calls that ask the file
 * system. recordStartPaths stores the working directory and the executable's path in file-level
 * strings without a lock; executablePathAtStart reads them, so the recording has to come first,
 * before the working directory changes.
 */
#include "base/paths.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace zorvin {
namespace {

std::string startExecutable;
std::string startWorkingDir;
std::string startWorkingDirError;

std::string reportedExecutablePath() {
#ifdef __APPLE__
  // The first call has no buffer and just fills in the size needed, which includes the terminating
  // zero; the resize further down cuts that zero off.
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return "";
  path.resize(std::strlen(path.c_str()));
  return path;
#else
  std::vector<char> buffer(PATH_MAX);
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink shortens a long path without an error and adds no terminating zero, so a full buffer
  // counts as failure and the length is taken from n.
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return "";
  return std::string(buffer.data(), static_cast<size_t>(n));
#endif
}

// Takes a path already cleaned, so it is not empty, as front() needs. "/a/b" gives a and b; "/"
// and "." give no parts.
std::vector<std::string> components(const std::string& cleaned) {
  std::vector<std::string> parts;
  size_t pos = cleaned.front() == '/' ? 1 : 0;
  if (cleaned == "." || cleaned == "/") return parts;
  while (pos <= cleaned.size()) {
    size_t end = cleaned.find('/', pos);
    if (end == std::string::npos) end = cleaned.size();
    parts.push_back(cleaned.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t leadingDotDots = 0;  // ".." kept at the start of a relative path
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the part before it unless that is itself a kept "..": a/../../b drops a,
      // keeps one ".." and gives ../b. A rooted path cannot climb above its root, so /../a gives
      // /a.
      if (parts.size() > leadingDotDots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        ++leadingDotDots;
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string result = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) result += '/';
    result += parts[i];
  }
  return result.empty() ? "." : result;
}

std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  // Without this test, a call with nothing but empty parts would give ".", cleanPath's answer to
  // an empty text.
  return joined.empty() ? "" : cleanPath(joined);
}

std::string dirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the cut text, so the parent of /a is "/" and not ".".
  return cleanPath(path.substr(0, slash + 1));
}

Result<std::string> relativePath(std::string_view base, std::string_view target) {
  std::string cleanBase = cleanPath(base);
  std::string cleanTarget = cleanPath(target);
  auto impossible = [&] {
    return makeError("cannot make " + std::string(target) + " relative to " + std::string(base));
  };
  if ((cleanBase.front() == '/') != (cleanTarget.front() == '/')) return impossible();
  std::vector<std::string> from = components(cleanBase);
  std::vector<std::string> to = components(cleanTarget);
  size_t common = 0;
  while (common < from.size() && common < to.size() && from[common] == to[common]) ++common;
  // A ".." left over in the base stands for a directory whose name the text does not tell, so no
  // way back down can be written.
  if (common < from.size() && from[common] == "..") return impossible();
  std::string relative;
  // Each base part left over costs one "..": from /a/b/c to /a/d the common part is a, two steps
  // lead up, and the result is ../../d.
  for (size_t i = common; i < from.size(); ++i) relative += relative.empty() ? ".." : "/..";
  for (size_t i = common; i < to.size(); ++i) {
    if (!relative.empty()) relative += '/';
    relative += to[i];
  }
  return relative.empty() ? "." : relative;
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  // Trailing slashes are gone by now, so /a/b/ gives b; a lone "/" is returned as it is, not as
  // the empty text after it.
  if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(slash + 1));
}

bool isFile(const std::string& path) {
  struct stat st {};
  // Whatever exists and is not a directory counts, devices and sockets included; stat follows
  // links, so a dangling one does not.
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool isDir(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::string> resolveSymlinks(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return makeError("lstat " + path + ": " + std::strerror(errno));
  std::string result(resolved);
  std::free(resolved);
  return result;
}

void recordStartPaths() {
  std::vector<char> buffer(PATH_MAX);
  if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
    startWorkingDir = buffer.data();
  } else {
    // The failure is kept for later because it matters only when the executable's path turns out
    // to be relative.
    startWorkingDirError = std::string("getwd: ") + std::strerror(errno);
  }
  startExecutable = reportedExecutablePath();
}

Result<std::string> executablePathAtStart() {
  if (startExecutable.empty()) return makeError("cannot find executable path");
  if (startExecutable.front() == '/') return startExecutable;
  if (startWorkingDir.empty()) return makeError(startWorkingDirError);
  return joinPath({startWorkingDir, startExecutable});
}

}  // namespace zorvin
