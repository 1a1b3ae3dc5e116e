// TailFile: the end of a log file, for an ops event's detail.
#pragma once

#include <string>

namespace zorvin::opsreport {

// The last n pieces of the file's content split at "\n", joined with "\n";
// the whole content when it has no more than n pieces. A file that ends with
// a newline thus gives its last n-1 lines and that newline. Empty when the
// file cannot be read or n is less than 1; never fails.
std::string TailFile(const std::string& path, int n);

}  // namespace zorvin::opsreport
