#include "db/pgenv.h"

#include <strings.h>

#include "base/paths.h"

namespace zorvin {
namespace {

// Under Unicode case folding only ASCII letters fold to P, A, T and H, so an
// ASCII comparison without regard to case is the same test.
bool isPathName(std::string_view name) {
  return name.size() == 4 && ::strncasecmp(name.data(), "PATH", 4) == 0;
}

}  // namespace

EnvList pgEnv(const layout& l) {
  EnvList env = processEnvironment();
  std::string prefix = l.pgBin;
  if (!l.python.empty()) prefix += ":" + dirName(l.python);

  bool replaced = false;
  for (auto& entry : env) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos || !isPathName(std::string_view(entry).substr(0, eq))) continue;
    entry = entry.substr(0, eq) + "=" + prefix + ":" + entry.substr(eq + 1);
    replaced = true;
    break;
  }
  if (!replaced) env.push_back("PATH=" + prefix);
  // Appended even when inherited: the last entry of a name wins.
  env.push_back("DYLD_LIBRARY_PATH=" + l.pgLib);
  env.push_back("LD_LIBRARY_PATH=" + l.pgLib);
  return env;
}

EnvList pgEnvWithPassword(const layout& l, const std::string& password) {
  EnvList env = pgEnv(l);
  if (!password.empty()) env.push_back("PGPASSWORD=" + password);
  return env;
}

}  // namespace zorvin
