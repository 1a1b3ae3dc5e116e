#include "opsreport/scrub.h"

#include <re2/re2.h>

namespace zorvin::opsreport {
namespace {

RE2::Options latin1() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  return options;
}

struct scrubPatterns {
  RE2 secretLine{R"((?i)(password|secret|api[_-]?key|authorization|bearer)\s*[=:])"};
  // A JSON member ("password": ...) or a query-style pair (access_token=...)
  // whose name ends in one of these words; the line above misses both.
  RE2 secretMember{R"((?i)(password|secret|token|key)("\s*:|=))"};
  // Matched byte by byte: in UTF-8 mode a password holding a byte that is not
  // valid UTF-8 would not match [^@\s] and would leave the computer unmasked.
  RE2 databaseURLPassword{R"((?i)(postgres(?:ql)?://[^:\s/]+:)[^@\s]+@)", latin1()};
};

// Compiled at the first scrub, not at every start of the program, and only
// read afterwards, so they are shared between threads without a lock.
const scrubPatterns& patterns() {
  static const scrubPatterns compiled;
  return compiled;
}

}  // namespace

std::string Scrub(std::string_view text) {
  const scrubPatterns& p = patterns();
  std::string masked(text);
  RE2::GlobalReplace(&masked, p.databaseURLPassword, R"(\1***@)");

  std::string kept;
  kept.reserve(masked.size());
  bool first = true;
  std::string_view rest = masked;
  while (true) {
    size_t newline = rest.find('\n');
    std::string_view piece = rest.substr(0, newline);
    if (!RE2::PartialMatch(piece, p.secretLine) && !RE2::PartialMatch(piece, p.secretMember)) {
      if (!first) kept += '\n';
      kept += piece;
      first = false;
    }
    if (newline == std::string_view::npos) break;
    rest.remove_prefix(newline + 1);
  }
  return kept;
}

}  // namespace zorvin::opsreport
