// The report of a failed start: the vendor learns of it, with the tails of the
// hub's logs, and an undelivered report stays in the data directory.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "core/layout.h"

namespace zorvin {

inline constexpr int FAILURE_LOG_TAIL_LINES = 80;

// Sends one "startup_failed" ops event: the failure text as its message; as
// its detail the error's text (the failure text when there is none) followed
// by the last 80 lines of "postgres.log" and of "launch.log" in the data
// directory (reaching into each one's first old file after a rotation), each
// under its own separator line. The cloud API is
// "ZORVIN_CLOUD_API_URL" when set and not empty, else the build's; an
// undelivered event is appended to "pending-ops.jsonl" in the data directory.
// Returns when the exchange has ended, at most about 8 s later: true when the
// cloud API accepted the event.
bool reportFailure(const std::string& failureText, const std::optional<Error>& error,
                   const layout& hubLayout);

// Sends one ops event of the given name the same way: the message as it
// stands, the detail followed by the same two log tails.
bool reportEvent(const std::string& event, const std::string& message, const std::string& detail,
                 const layout& hubLayout);

}  // namespace zorvin
