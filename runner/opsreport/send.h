// Send: one ops event to the vendor's cloud API, kept in a local pending file
// when it is not delivered. Best effort: nothing here reports a failure.
#pragma once

#include <chrono>
#include <string>

namespace zorvin::opsreport {

// The whole exchange with the cloud API, connection included, ends within it.
inline constexpr std::chrono::milliseconds SEND_DEADLINE{8000};
inline constexpr size_t MESSAGE_LIMIT_BYTES = 500;
inline constexpr size_t DETAIL_LIMIT_BYTES = 12000;
// The pending file's name in the data directory.
inline constexpr const char* PENDING_OPS_FILE = "pending-ops.jsonl";

struct sendRequest {
  std::string baseURL;      // empty: the build's cloud API base URL; trailing "/" removed
  std::string appVersion;   // empty: hubVersion
  std::string event;        // empty: "error"
  std::string message;      // trimmed; empty: "clinic error"; its first 500 bytes
  std::string detail;       // scrubbed, then its last 12,000 bytes; may stay empty
  std::string pendingPath;  // where an undelivered event is appended; empty: nowhere
};

// Posts the event as compact JSON to baseURL + "/ops/events" and returns when
// the exchange has ended, at most about SEND_DEADLINE later. A 307 or 308
// redirect to http or https is followed with the same POST, at most three
// times, within the same deadline. Answers 202, 400
// and 422 count as delivered; any other answer, no answer or a request that
// cannot be made appends the JSON as one line to the pending file (created
// with permission 0600, kept within pendingOpsLimit(), held in memory while
// it cannot be appended: opsreport/pending_file.h). True only when the cloud
// API accepted the event (202): a refused one is not kept, but the vendor has
// not got it either.
bool Send(sendRequest request);

// The event as Send posts it: compact JSON with the defaults filled in, the
// message trimmed and cut, the detail scrubbed and cut. Empty when it cannot
// be written.
std::string eventBody(sendRequest request);

}  // namespace zorvin::opsreport
