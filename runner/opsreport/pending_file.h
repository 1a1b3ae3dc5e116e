// The pending file of undelivered ops events, "pending-ops.jsonl": one event
// a line, appended, never larger than its limit. When an append would take
// it over, the oldest lines are dropped and the file begins with one line
// that says how many were dropped. An event that cannot be appended (a full
// disk) is held in memory and appended before the next one, or when
// appendHeldEvents is called once space is back.
#pragma once

#include <cstddef>
#include <string>

namespace zorvin::opsreport {

// The event of the line that tells how many older events were dropped.
inline constexpr const char* EVENTS_DROPPED_EVENT = "pending_events_dropped";
// The most events held in memory while none can be appended; older ones go.
inline constexpr size_t HELD_EVENTS_LIMIT = 100;

// Appends the event's JSON as one line to the file at `path` (0600), keeping
// the file within `limit` bytes; holds it in memory when that fails.
void keepEvent(const std::string& path, const std::string& json, size_t limit);

// Appends the held events in the order they came; those that still cannot
// be appended stay held.
void appendHeldEvents(size_t limit);

// How many events are held in memory now.
size_t heldEventCount();

}  // namespace zorvin::opsreport
