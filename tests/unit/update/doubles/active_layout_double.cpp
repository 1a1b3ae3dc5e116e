// The run loop's record of the running layout while the run loop is not part
// of this build: no start sequence has succeeded in a test process.
#include "core/run_loop.h"

namespace zorvin {

std::optional<layout> activeLayout() {
  return std::nullopt;
}

}  // namespace zorvin
