/*
 * Reads environment variables through the rows of SETTINGS, so that defaults and bounds are
 * applied in one place. Each getter takes a row index already found at compile time, asks the
 * environment anew and falls back when the value is unset, empty or refused. Refusals share one
 * lock-guarded set of what was already logged.
 */
#include "base/settings_table.h"

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <set>

#include "base/log.h"
#include "base/quote.h"

namespace zorvin {
namespace {

std::optional<std::string> valueOf(const settingRow& row) {
  const char* value = std::getenv(row.name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Logs, once for each variable and value, that the value was not accepted
// and what is used instead.
void reportRefused(const settingRow& row, const std::string& value, std::string_view why,
                   std::string_view used) {
  static std::mutex mutex;
  static std::set<std::string> told;
  {
    // insert() reports false for a pair already told, so a setting read in a loop is logged once.
    // The lock ends before logLine, so no thread waits here while another logs.
    std::lock_guard lock(mutex);
    if (!told.insert(std::string(row.name) + "=" + value).second) return;
  }
  logLine(std::string(row.name) + " is " + quotedText(value) + ", " + std::string(why) + ": " +
          std::string(used) + " is used instead");
}

}  // namespace

std::optional<int64_t> parseSettingInteger(std::string_view text) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // from_chars takes "-" but not "+"; after a "+" only digits may follow.
  if (!text.empty() && text.front() == '+') {
    ++first;
    // Otherwise from_chars would read "+-5" as -5. A lone "+" leaves first equal to last and is
    // refused below, as are "80a", where end stops before last, and a number beyond 64 bits.
    if (first != last && *first == '-') return std::nullopt;
  }
  int64_t value = 0;
  auto [end, error] = std::from_chars(first, last, value);
  if (first == last || error != std::errc() || end != last) return std::nullopt;
  return value;
}

std::string textSetting(settingName<settingKind::text> name) {
  const settingRow& row = SETTINGS[name.row];
  std::string value = valueOf(row).value_or("");
  return value.empty() ? row.fallback : value;
}

bool flagSetting(settingName<settingKind::flag> name) {
  const settingRow& row = SETTINGS[name.row];
  std::string value = valueOf(row).value_or("");
  if (value == "1") return true;
  if (!value.empty() && value != "0") reportRefused(row, value, "neither 1 nor 0", "0");
  return false;
}

int64_t integerSetting(settingName<settingKind::integer> name) {
  const settingRow& row = SETTINGS[name.row];
  auto value = valueOf(row);
  if (!value || value->empty()) return row.number;
  auto number = parseSettingInteger(*value);
  // For ZORVIN_HUB_PORT, "70000" parses but lies above 65535, so it is logged and 8080 is
  // returned.
  if (number && *number >= row.least && *number <= row.most) return *number;
  reportRefused(
      row, *value,
      "not a whole number from " + std::to_string(row.least) + " to " + std::to_string(row.most),
      std::to_string(row.number));
  return row.number;
}

bool settingIsSet(settingName<settingKind::text> name) {
  // A variable set to the empty string counts as set here, although textSetting gives the fallback
  // for it.
  return valueOf(SETTINGS[name.row]).has_value();
}

}  // namespace zorvin
