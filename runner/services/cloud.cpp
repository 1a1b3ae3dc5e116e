/*
 * Parses the backend's ".env" text into a map and picks the cloud URL and key from it. A readable
 * file decides alone: a name it lacks becomes an empty text, and the environment is not asked. The
 * two sources are therefore never mixed.
 */
#include "services/cloud.h"
#include "core/settings.h"

#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"

namespace zorvin {
namespace {

// The anonymous key's names, in the order they are tried.
constexpr std::string_view ANON_KEY_NAMES[] = {
    "SUPABASE_ANON_KEY",
    "NEXT_PUBLIC_SUPABASE_PUBLISHABLE_DEFAULT_KEY",
    "NEXT_PUBLIC_SUPABASE_ANON_KEY",
};
constexpr std::string_view URL_NAME = "NEXT_PUBLIC_SUPABASE_URL";
constexpr std::string_view QUOTES = "\"'";

// Quotes need not match or pair up: "'abc" gives abc, while a quote inside the value stays. A
// value of nothing but quotes returns early, since substr from npos would throw.
std::string stripQuotes(const std::string& value) {
  size_t first = value.find_first_not_of(QUOTES);
  if (first == std::string::npos) return "";
  return value.substr(first, value.find_last_not_of(QUOTES) - first + 1);
}

std::string valueOf(const std::map<std::string, std::string>& values, std::string_view name) {
  auto found = values.find(std::string(name));
  return found == values.end() ? "" : found->second;
}

}  // namespace

std::map<std::string, std::string> parseDotEnv(std::string_view text) {
  std::map<std::string, std::string> values;
  size_t start = 0;
  // With "A=1\n" (size 4) the second round starts at 4, sees an empty line and moves start to 5,
  // which ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(trimSpace(text.substr(start, end - start)));
    // Advances before the skip below, whose continue would otherwise read the same line forever.
    start = end + 1;
    size_t eq = line.find('=');
    if (line.empty() || line.front() == '#' || eq == std::string::npos) continue;
    // Trimming comes before the quotes are stripped, so spaces inside quotes survive.
    values[std::string(trimSpace(std::string_view(line).substr(0, eq)))] =
        stripQuotes(std::string(trimSpace(std::string_view(line).substr(eq + 1))));
  }
  return values;
}

cloudSettings cloudFromEnv(const layout& l) {
  auto content = readFile(joinPath({l.backend, ".env"}));
  if (!content) {
    return {textSetting("ZORVIN_CLOUD_SUPABASE_URL"), textSetting("ZORVIN_CLOUD_ANON_KEY")};
  }
  auto values = parseDotEnv(*content);
  cloudSettings settings{.url = valueOf(values, URL_NAME)};
  // An empty value counts as missing, so the next name is tried.
  for (auto name : ANON_KEY_NAMES) {
    settings.anonKey = valueOf(values, name);
    if (!settings.anonKey.empty()) break;
  }
  return settings;
}

}  // namespace zorvin
