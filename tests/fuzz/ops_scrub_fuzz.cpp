// libFuzzer target: Scrub over arbitrary text. No line that names a secret
// and no database password may come out, and what comes out is the input's
// lines in order (a password masked).
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "opsreport/scrub.h"

namespace {

using zorvin::fuzz::require;

constexpr std::string_view SECRET_WORDS[] = {"password", "secret",        "apikey", "api_key",
                                             "api-key",  "authorization", "bearer"};
// The white space of the pattern: RE2's \s.
constexpr std::string_view PATTERN_SPACE = " \t\n\f\r";

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    size_t newline = text.find('\n');
    out.push_back(text.substr(0, newline));
    if (newline == std::string_view::npos) return out;
    text.remove_prefix(newline + 1);
  }
}

bool namesSecret(std::string_view line) {
  std::string text = lower(line);
  for (std::string_view word : SECRET_WORDS) {
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
      size_t next = text.find_first_not_of(PATTERN_SPACE, at + word.size());
      if (next != std::string::npos && (text[next] == '=' || text[next] == ':')) return true;
    }
  }
  return false;
}

// Whether a postgres:// or postgresql:// URL with a password other than
// "***" is left in the text.
bool leaksPassword(std::string_view output) {
  std::string text = lower(output);
  for (size_t at = text.find("postgres"); at != std::string::npos;
       at = text.find("postgres", at + 1)) {
    size_t pos = at + 8;
    if (text.compare(pos, 2, "ql") == 0 && text.compare(pos + 2, 3, "://") == 0) pos += 2;
    if (text.compare(pos, 3, "://") != 0) continue;
    pos += 3;
    size_t userEnd = text.find_first_of(":/ \t\n\f\r", pos);
    if (userEnd == pos || userEnd == std::string::npos || text[userEnd] != ':') continue;
    size_t passwordEnd = text.find_first_of("@ \t\n\f\r", userEnd + 1);
    if (passwordEnd == std::string::npos || text[passwordEnd] != '@') continue;
    if (passwordEnd == userEnd + 1) continue;  // no password
    if (output.substr(userEnd + 1, passwordEnd - userEnd - 1) != "***") return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string output = zorvin::opsreport::Scrub(input);
  require(!leaksPassword(output), "no database password is left");
  auto kept = lines(output);
  for (std::string_view line : kept) require(!namesSecret(line), "no line that names a secret");
  if (lower(input).find("postgres") == std::string::npos) {
    // Without a URL to mask, the kept lines are input lines, in order.
    auto given = lines(input);
    size_t next = 0;
    // All lines dropped leave an empty text, which need not be a line.
    if (output.empty()) return 0;
    for (std::string_view line : kept) {
      while (next < given.size() && given[next] != line) ++next;
      require(next < given.size(), "every kept line is an input line, in order");
      ++next;
    }
  }
  return 0;
}
