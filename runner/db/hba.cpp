#include "db/hba.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/quote.h"
#include "base/spawn.h"
#include "db/cluster.h"
#include "db/pgenv.h"
#include "db/private_file.h"

namespace zorvin {
namespace {

constexpr const char* HUB_USER_MAP = "zorvin-hub";

std::string hbaPath(const layout& l) {
  return joinPath({clusterDir(l), "pg_hba.conf"});
}
std::string identPath(const layout& l) {
  return joinPath({clusterDir(l), "pg_ident.conf"});
}

// The name of the operating-system user the hub runs as, as peer
// authentication sees it.
Result<std::string> hubUserName() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  uid_t uid = ::geteuid();
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return makeError("unusable user name for uid " + std::to_string(uid));
  }
  std::string name = found->pw_name;
  // The map file would read a quote, a line break or a leading slash (a
  // pattern) differently.
  bool plain =
      !name.empty() && name.front() != '/' && name.find_first_of("\"\r\n\t ") == std::string::npos;
  if (!plain) return makeError("unusable user name " + quotedText(name));
  return name;
}

// The map file without the hub's own map lines, which a hub stopped while
// re-keying may have left.
std::string identWithoutHubMap(const std::string& text) {
  std::string kept;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string_view line(text.data() + start, end - start);
    if (!line.starts_with(std::string(HUB_USER_MAP) + " ")) kept += line;
    start = end;
  }
  return kept;
}

std::string hubOnlyRules() {
  return std::string("# The hub's own user gives postgres a new password.\n") +
         "local all postgres peer map=" + HUB_USER_MAP + "\n" + SEALED_RULES;
}

}  // namespace

Status writeSealedRules(const layout& l) {
  return writePrivateFile(hbaPath(l), SEALED_RULES);
}

Status reloadRules(const layout& l) {
  Command reload{
      .program = l.pgctl, .args = {"-D", clusterDir(l), "reload"}, .env = pgEnv(l), .dir = l.pgBin};
  if (auto reloaded = runCommand(reload); !reloaded) return wrap("reload pg_hba", reloaded.error());
  return success();
}

Result<hubOpening> openToHubUser(const layout& l) {
  auto user = hubUserName();
  if (!user) return user.error();
  auto current = readFile(identPath(l));
  hubOpening opening{.savedIdent = identWithoutHubMap(current ? *current : "")};
  std::string ident = opening.savedIdent;
  if (!ident.empty() && ident.back() != '\n') ident += '\n';
  ident += std::string(HUB_USER_MAP) + " \"" + *user + "\" postgres\n";
  Status opened = writePrivateFile(identPath(l), ident);
  if (opened) opened = writePrivateFile(hbaPath(l), hubOnlyRules());
  if (opened) opened = reloadRules(l);
  if (opened) return opening;
  if (Status closed = closeToHubUser(l, opening); !closed) {
    logLine("sealing the database again failed: " + closed.error().text);
  }
  return opened.error();
}

Status closeToHubUser(const layout& l, const hubOpening& opening) {
  Status sealed = writeSealedRules(l);
  Status restored = writePrivateFile(identPath(l), opening.savedIdent);
  // Reloaded even when a write failed, so that whatever sealed state the
  // files reached is in force.
  Status reloaded = reloadRules(l);
  if (!sealed) return sealed;
  if (!restored) return restored;
  return reloaded;
}

}  // namespace zorvin
