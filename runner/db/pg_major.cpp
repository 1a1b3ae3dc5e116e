/*
 * Finds PostgreSQL major versions, from a cluster's version file or from the output of a server
 * program. Both texts go through parsed to majorOf, which alone decides what counts as a version.
 */
#include "db/pg_major.h"

#include <cctype>

#include "base/files.h"
#include "base/paths.h"
#include "base/spawn.h"
#include "base/text.h"
#include "db/pgenv.h"

namespace zorvin {
namespace {

// What `postgres --version` puts before the version.
constexpr std::string_view VERSION_MARK = "(PostgreSQL) ";

// Names the source, a path or a command line, in front of the error.
Result<int> parsed(std::string_view text, const std::string& what) {
  auto major = majorOf(text);
  if (!major) return makeError(what + ": not a PostgreSQL version");
  return *major;
}

}  // namespace

std::optional<int> majorOf(std::string_view versionText) {
  std::string_view text = trimSpace(versionText);
  if (size_t mark = text.find(VERSION_MARK); mark != std::string_view::npos) {
    text = text.substr(mark + VERSION_MARK.size());
  }
  int major = 0;
  size_t digits = 0;
  // Stopping after four digits keeps the number from overflowing. "12345" stops at 1234, and the
  // check below then refuses it because a digit follows.
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits])) &&
         digits < 4) {
    major = major * 10 + (text[digits] - '0');
    ++digits;
  }
  if (digits == 0 || major == 0) return std::nullopt;
  // The number must end at a dot, a space or the end of the text: "17.12" gives 17, "17beta1"
  // gives none.
  if (digits < text.size() && text[digits] != '.' &&
      !std::isspace(static_cast<unsigned char>(text[digits]))) {
    return std::nullopt;
  }
  return major;
}

Result<int> clusterMajor(const std::string& clusterDir) {
  std::string path = joinPath({clusterDir, "PG_VERSION"});
  auto text = readFile(path);
  if (!text) return text.error();
  return parsed(*text, path);
}

Result<int> programsMajor(const std::string& binDir, const layout& l) {
  std::string program = joinPath({binDir, "postgres"});
  auto output = runCapture(Command{.program = program, .args = {"--version"}, .env = pgEnv(l)});
  if (!output) return wrap("postgres --version", output.error());
  return parsed(*output, program + " --version");
}

Result<int> treeMajor(const layout& l) {
  return programsMajor(l.pgBin, l);
}

}  // namespace zorvin
