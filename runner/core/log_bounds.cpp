#include "core/log_bounds.h"

#include "core/settings.h"

namespace zorvin {

logLimits hubLogLimits() {
  int test = testLogLimitSetting();
  return {.fileBytes = test > 0 ? static_cast<size_t>(test) : LOG_FILE_LIMIT_BYTES,
          .oldFiles = LOG_OLD_FILES};
}

size_t pendingOpsLimit() {
  int test = testLogLimitSetting();
  return test > 0 ? static_cast<size_t>(test) : PENDING_OPS_LIMIT_BYTES;
}

}  // namespace zorvin
