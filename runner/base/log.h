// The process log: plain English lines without any prefix, written whole
// under one lock to the current sink (standard error unless switched).
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"

namespace zorvin {

class rotatingLog;

// Writes the message followed by a newline to the log's sink.
void logLine(std::string_view message);

// Writes the bytes as they are (children's output) to the log's sink.
void logBytes(std::string_view bytes);

// Switches the sink to an open file descriptor; the caller keeps it open for
// the life of the process.
void setLogSink(int fd);

// Switches the sink to a log file that rotates at its limit; null switches
// back to the descriptor sink.
void setLogFile(std::shared_ptr<rotatingLog> file);

// A pipe whose bytes a thread of its own writes to the log's sink as they
// come, until every holder of its write end has closed it; gives the write
// end (close-on-exec), for children's output, which then rotates with the
// log. Error: "pipe: <reason>".
Result<int> openLogPipe();

}  // namespace zorvin
