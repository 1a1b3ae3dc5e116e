// What the hub's logs and kept events may take on disk, whatever happens:
// each log rotates at its limit and keeps a few old files, the pending ops
// events are trimmed from their oldest end. Together at most LOGS_TOTAL_BOUND.
#pragma once

#include <cstddef>

#include "base/rotating_log.h"

namespace zorvin {

inline constexpr size_t MIB = 1024 * 1024;
// "launch.log" (the process log and the children's output) and
// "postgres.log": each file at most this, with so many old files beside it.
inline constexpr size_t LOG_FILE_LIMIT_BYTES = 10 * MIB;
inline constexpr int LOG_OLD_FILES = 3;
// "pending-ops.jsonl".
inline constexpr size_t PENDING_OPS_LIMIT_BYTES = 4 * MIB;
// postgres.log is written by the server and rotated by the hub's look at its
// size; what the server may write between two looks, at most.
inline constexpr size_t POSTGRES_LOG_OVERSHOOT_BYTES = 4 * MIB;
inline constexpr size_t LOGS_TOTAL_BOUND = 100 * MIB;
static_assert(2 * (LOG_OLD_FILES + 1) * LOG_FILE_LIMIT_BYTES + PENDING_OPS_LIMIT_BYTES +
                  (LOG_OLD_FILES + 1) * POSTGRES_LOG_OVERSHOOT_BYTES <=
              LOGS_TOTAL_BOUND);

// The limits of one log file and its old files; a test's ZORVIN_TEST_LOG_LIMIT_BYTES
// takes the place of the file limit.
logLimits hubLogLimits();
// The pending file's limit, the test setting taking its place as well.
size_t pendingOpsLimit();

}  // namespace zorvin
