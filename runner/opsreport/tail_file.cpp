#include "opsreport/tail_file.h"

#include "base/files.h"

namespace zorvin::opsreport {

std::string TailFile(const std::string& path, int n) {
  if (n < 1) return "";
  Result<std::string> content = readFile(path);
  if (!content) return "";
  // The last n pieces begin after the n-th newline from the end.
  size_t start = content->size();
  for (int newlines = 0; newlines < n; ++newlines) {
    if (start == 0) return *content;
    start = content->rfind('\n', start - 1);
    if (start == std::string::npos) return *content;
  }
  return content->substr(start + 1);
}

}  // namespace zorvin::opsreport
