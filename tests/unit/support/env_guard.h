// Changes the test process's environment and puts it back as it was when the
// guard goes: each variable set or unset through it, or, after the whole
// environment was replaced, every entry. Only the variables touched are put
// back one by one, so that a thread of the code under test still running
// never sees the environment emptied.
#pragma once

#include <stdlib.h>

#include <optional>
#include <set>
#include <string>

#include "base/envlist.h"

namespace zorvin::testing {

class EnvGuard {
 public:
  EnvGuard() : saved_(processEnvironment()) {}
  // Replaces the whole environment with the entries.
  explicit EnvGuard(const EnvList& entries) : EnvGuard() {
    install(entries);
    replaced_ = true;
  }
  ~EnvGuard() {
    if (replaced_) {
      install(saved_);
      return;
    }
    for (const auto& name : touched_) {
      if (auto value = savedValue(name)) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  void set(const std::string& name, const std::string& value) {
    touched_.insert(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    touched_.insert(name);
    ::unsetenv(name.c_str());
  }

 private:
  static void install(const EnvList& entries) {
    ::clearenv();
    for (const auto& entry : entries) {
      size_t eq = entry.find('=');
      ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
  }
  // The value the name had when the guard was made (the C library reads the
  // first entry of a repeated name).
  std::optional<std::string> savedValue(const std::string& name) const {
    for (const auto& entry : saved_) {
      if (envName(entry) == name) return entry.substr(name.size() + 1);
    }
    return std::nullopt;
  }

  const EnvList saved_;
  std::set<std::string> touched_;
  bool replaced_ = false;
};

}  // namespace zorvin::testing
