// Runs a test in the given time zone and puts the process's zone back.
#pragma once

#include <time.h>

#include <memory>

#include "support/env_guard.h"

namespace zorvin::testing {

class TimeZoneGuard {
 public:
  explicit TimeZoneGuard(const char* zone) : env_(std::make_unique<EnvGuard>()) {
    env_->set("TZ", zone);
    ::tzset();
  }
  ~TimeZoneGuard() {
    env_.reset();
    ::tzset();
  }

 private:
  std::unique_ptr<EnvGuard> env_;
};

}  // namespace zorvin::testing
