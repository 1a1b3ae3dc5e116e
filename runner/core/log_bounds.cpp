/*
 * Picks the size limits, letting a positive test setting replace the built-in ones.
 */
#include "core/log_bounds.h"

#include "core/settings.h"

namespace zorvin {

logLimits hubLogLimits() {
  auto test = integerSetting("ZORVIN_TEST_LOG_LIMIT_BYTES");
  // The test setting changes only the size; the number of old files stays.
  return {.fileBytes = test > 0 ? static_cast<size_t>(test) : LOG_FILE_LIMIT_BYTES,
          .oldFiles = LOG_OLD_FILES};
}

size_t pendingOpsLimit() {
  auto test = integerSetting("ZORVIN_TEST_LOG_LIMIT_BYTES");
  return test > 0 ? static_cast<size_t>(test) : PENDING_OPS_LIMIT_BYTES;
}

}  // namespace zorvin
