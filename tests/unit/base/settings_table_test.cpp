/*
 * Checks how settings are read from the environment and that the README describes them as the
 * table does. Number parsing is tested alone first, then through the lookups by name, which add
 * ranges, defaults and log lines. The README test rebuilds each expected line from its table row,
 * so a changed default, range or meaning must be changed in both places. EnvGuard and LogCapture
 * stand at the top of the tests that set variables or read the log.
 */
#include "base/settings_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "support/env_guard.h"
#include "support/log_capture.h"

namespace zorvin {
namespace {

using testing::EnvGuard;
using testing::LogCapture;

TEST(SettingsTable, IntegersAreOnlyPlainDecimals) {
  struct Case {
    const char* text;
    std::optional<int64_t> expected;
  } cases[] = {{"", {}},
               {"abc", {}},
               {" 9000", {}},
               {"9000 ", {}},
               {"9000", 9000},
               {"-1", -1},
               {"+81", 81},
               {"0x10", {}},
               {"1.5", {}},
               {"+", {}},
               {"+-1", {}},
               {"--1", {}},
               {"+ 1", {}},
               {"4294975376", 4294975376},
               {"99999999999999999999", {}}};
  // 4294975376 is 2^32 + 8080, which would pass for port 8080 if cut to 32 bits. Twenty nines do
  // not fit in 64 bits and give no value instead of a clamped one.
  for (const auto& c : cases) EXPECT_EQ(parseSettingInteger(c.text), c.expected) << c.text;
}

// The value column of the README's table, as the row gives it.
std::string valueColumn(const settingRow& row) {
  switch (row.kind) {
    case settingKind::flag:
      return "`1`: on";
    case settingKind::integer:
      return std::to_string(row.least) + " to " + std::to_string(row.most) + ", default " +
             std::to_string(row.number);
    case settingKind::text:
      break;
  }
  // The note takes precedence over the raw default. The next test looks at the first character, so
  // an empty default falls through to plain "text"; fallback must therefore not be null when there
  // is no note.
  if (row.fallbackNote) return std::string("text, default ") + row.fallbackNote;
  if (*row.fallback) return std::string("text, default `") + row.fallback + "`";
  return "text";
}

TEST(SettingsTable, TheReadmeListsEveryRowAsTheTableSays) {
  auto readme = readFile(ZORVIN_SOURCE_DIR "/README.md");
  ASSERT_TRUE(readme) << readme.error().text;
  size_t section = readme->find("\n## Environment variables\n");
  ASSERT_NE(section, std::string::npos);
  // Searching from section + 1 steps past this heading's own "\n## ". If no heading follows, end
  // is npos and the loop below runs to the last row.
  size_t end = readme->find("\n## ", section + 1);
  std::vector<std::string> listed;
  size_t at = section;
  // Only lines that open with a backquoted name match, which leaves out the table's header and
  // separator. A failed search gives npos, which is never below end, so the loop stops.
  while ((at = readme->find("\n| `", at)) < end) {
    size_t lineEnd = readme->find('\n', at + 1);
    listed.push_back(readme->substr(at + 1, lineEnd - at - 1));
    // at stays on the newline itself, because the next row's pattern begins with it.
    at = lineEnd;
  }
  std::vector<std::string> expected;
  for (const auto& row : SETTINGS) {
    expected.push_back("| `" + std::string(row.name) + "` | " + valueColumn(row) + " | " +
                       row.meaning + " |");
  }
  // The order counts as well: README rows must follow the order of SETTINGS.
  EXPECT_EQ(listed, expected);
}

TEST(SettingsTable, AValueNotAcceptedIsLoggedOnceWithWhatIsUsed) {
  EnvGuard env;
  LogCapture log;
  struct Case {
    const char* value;
    int64_t expected;
  } ports[] = {{"abc", 8080}, {"70000", 8080}, {"abc", 8080}, {"9000", 9000}, {"", 8080}};
  // "abc" comes back after "70000" and is still logged only once, so remembering just the last bad
  // value would not be enough. The empty value gives 8080 without a log line.
  for (const auto& c : ports) {
    env.set("ZORVIN_HUB_PORT", c.value);
    EXPECT_EQ(integerSetting("ZORVIN_HUB_PORT"), c.expected) << c.value;
  }
  for (const char* value : {"yes", "0", "yes"}) {
    env.set("ZORVIN_NO_WINDOW", value);
    EXPECT_FALSE(flagSetting("ZORVIN_NO_WINDOW")) << value;
  }
  env.set("ZORVIN_NO_WINDOW", "1");
  EXPECT_TRUE(flagSetting("ZORVIN_NO_WINDOW"));
  EXPECT_EQ(log.text(),
            "ZORVIN_HUB_PORT is \"abc\", not a whole number from 1 to 65535: 8080 is used instead\n"
            "ZORVIN_HUB_PORT is \"70000\", not a whole number from 1 to 65535: 8080 is used "
            "instead\n"
            "ZORVIN_NO_WINDOW is \"yes\", neither 1 nor 0: 0 is used instead\n");
}

TEST(SettingsTable, TextsFallBackWhenUnsetOrEmpty) {
  EnvGuard env;
  env.unset("TMPDIR");
  EXPECT_EQ(textSetting("TMPDIR"), "/tmp");
  env.set("TMPDIR", "");
  EXPECT_EQ(textSetting("TMPDIR"), "/tmp");
  // An empty variable counts as set although its text falls back to the default.
  EXPECT_TRUE(settingIsSet("TMPDIR"));
  env.set("TMPDIR", "/var/tmp");
  EXPECT_EQ(textSetting("TMPDIR"), "/var/tmp");
  env.unset("TMPDIR");
  EXPECT_FALSE(settingIsSet("TMPDIR"));
}

}  // namespace
}  // namespace zorvin
