// TailFile: the end of a log file, for an ops event's detail.
#pragma once

#include <cstddef>
#include <string>

namespace zorvin::opsreport {

// The most of a file's end that TailFile reads, whatever the file's size: an
// event's detail keeps far less, and a report must cost the same memory for a
// log of a gigabyte as for one of a page.
inline constexpr size_t TAIL_READ_LIMIT_BYTES = 256 * 1024;

// The last n pieces of the file's content split at "\n", joined with "\n";
// the whole content when it has no more than n pieces. A file that ends with
// a newline thus gives its last n-1 lines and that newline. Only the file's
// end is read, backwards from its last byte: when the n pieces reach back
// further than TAIL_READ_LIMIT_BYTES, the last TAIL_READ_LIMIT_BYTES bytes.
// Empty when the file cannot be read or n is less than 1; never fails.
std::string TailFile(const std::string& path, int n);

// TailFile of a log that rotates (base/rotating_log.h): when the file holds
// fewer than n pieces, the ones before them come from the end of its first
// old file, "<path>.1", so that a report made right after a rotation still
// carries the newest lines. Reads at most TAIL_READ_LIMIT_BYTES of each.
std::string TailLog(const std::string& path, int n);

}  // namespace zorvin::opsreport
