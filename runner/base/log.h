// The process log: plain English lines without any prefix, written whole
// under one lock to the current sink (standard error unless switched).
#pragma once

#include <string_view>

namespace zorvin {

// Writes the message followed by a newline to the log's sink.
void logLine(std::string_view message);

// Switches the sink to an open file descriptor; the caller keeps it open for
// the life of the process.
void setLogSink(int fd);

}  // namespace zorvin
