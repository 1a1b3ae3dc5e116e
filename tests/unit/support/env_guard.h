// Changes the test process's environment and puts the whole environment back
// as it was when the guard goes.
#pragma once

#include <stdlib.h>

#include <string>

#include "base/envlist.h"

namespace zorvin::testing {

class EnvGuard {
 public:
  EnvGuard() : saved_(processEnvironment()) {}
  // Replaces the whole environment with the entries.
  explicit EnvGuard(const EnvList& entries) : EnvGuard() { install(entries); }
  ~EnvGuard() { install(saved_); }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  void set(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) { ::unsetenv(name.c_str()); }

 private:
  static void install(const EnvList& entries) {
    ::clearenv();
    for (const auto& entry : entries) {
      size_t eq = entry.find('=');
      ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
  }
  const EnvList saved_;
};

}  // namespace zorvin::testing
