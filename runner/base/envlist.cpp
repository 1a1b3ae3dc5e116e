/*
 * Copies the process environment and reduces entry lists to one entry per name, comparing just the
 * text before the first "=".
 */
#include "base/envlist.h"

#include <cstdlib>
#include <unordered_set>

extern char** environ;

namespace zorvin {

EnvList processEnvironment() {
  EnvList env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    env.emplace_back(*entry);
  }
  return env;
}

std::string_view envName(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

EnvList lastEntryPerName(const EnvList& env) {
  std::unordered_set<std::string_view> seen;
  std::vector<bool> keep(env.size(), false);
  // Going backwards, the first sighting of a name is its last entry: A=1, B=2, A=3 marks A=3 and
  // B=2, and the forward pass then gives B=2, A=3.
  for (size_t i = env.size(); i-- > 0;) {
    keep[i] = seen.insert(envName(env[i])).second;
  }
  EnvList result;
  for (size_t i = 0; i < env.size(); ++i) {
    if (keep[i]) result.push_back(env[i]);
  }
  return result;
}

std::string envValue(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace zorvin
