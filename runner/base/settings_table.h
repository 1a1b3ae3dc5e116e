// Every variable of the environment the hub reads, in one table: its name,
// kind, default, bounds and meaning; each is read through this table, again
// at each call. A new setting is one row here; a caller reads it by name,
// the name and kind checked by the compiler:
//
//   int64_t port = integerSetting("ZORVIN_HUB_PORT");
//
// A value the table does not accept (a number that is no decimal integer or
// lies out of its bounds, a flag other than "1", "0" or empty) gives the
// default, and the log tells so, once for each variable and value.
// The README's table of environment variables is held to this one by a test.
//
// The table sits in base, below the hub's own layers, because base reads one
// of its rows itself (TZ, time_zone_pin.cpp); core/settings.h adds what the
// launcher chose and the ports as one record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "build_settings.h"

namespace zorvin {

enum class settingKind {
  text,     // the value as it stands; the default when unset or empty
  flag,     // on when the value is exactly "1"
  integer,  // a decimal integer within [least, most]; the default when unset or empty
};

struct settingRow {
  const char* name;
  settingKind kind;
  const char* fallback = "";  // text: the value when unset or empty
  // How the README names a text's fallback that the build sets; none: the
  // fallback itself.
  const char* fallbackNote = nullptr;
  int64_t number = 0;  // integer: the value when unset or not accepted
  int64_t least = 0;   // integer: the accepted range
  int64_t most = 0;
  const char* meaning = "";
};

// The largest TCP port.
inline constexpr int64_t MAX_PORT = 65535;
// What a database upgrade replaced stays 14 days, at most ten years.
inline constexpr int64_t UPGRADE_KEEP_SECONDS = 14 * 24 * 3600;
inline constexpr int64_t UPGRADE_KEEP_MOST_SECONDS = 10 * 365 * 24 * 3600;

// The usual rows: a text without a fallback, a flag, a whole number within
// bounds, and a port (1 to MAX_PORT, rather than another port after wrapping).
constexpr settingRow textRow(const char* name, const char* meaning) {
  return {.name = name, .kind = settingKind::text, .meaning = meaning};
}
constexpr settingRow flagRow(const char* name, const char* meaning) {
  return {.name = name, .kind = settingKind::flag, .meaning = meaning};
}
constexpr settingRow integerRow(const char* name, int64_t fallback, int64_t least, int64_t most,
                                const char* meaning) {
  return {.name = name,
          .kind = settingKind::integer,
          .number = fallback,
          .least = least,
          .most = most,
          .meaning = meaning};
}
constexpr settingRow portRow(const char* name, int64_t fallback, const char* meaning) {
  return integerRow(name, fallback, 1, MAX_PORT, meaning);
}

inline constexpr settingRow SETTINGS[] = {
    textRow("ZORVIN_ROOT", "the installation tree (tried first)"),
    textRow("ZORVIN_DATA", "the data directory (default: `<root>/hub/data`)"),
    portRow("ZORVIN_HUB_PORT", 8080, "the front door's port, on every interface"),
    portRow("ZORVIN_PG_PORT", 54322, "PostgreSQL's port, on 127.0.0.1"),
    portRow("ZORVIN_API_PORT", 8210, "the API backend's port, on 127.0.0.1"),
    portRow("ZORVIN_WEB_PORT", 3219, "the web frontend's port, on 127.0.0.1"),
    portRow("ZORVIN_REST_PORT", 3211, "PostgREST's port, on 127.0.0.1"),
    {.name = "TMPDIR",
     .kind = settingKind::text,
     .fallback = "/tmp",
     .meaning = "PostgreSQL's socket directory and the folder of temporary files"},
    {.name = "ZORVIN_CLOUD_API_URL",
     .kind = settingKind::text,
     .fallback = cloudAPIBaseURL,
     .fallbackNote = "the build's `ZORVIN_CLOUD_API_URL`",
     .meaning = "the vendor's cloud API, given to the API backend and used for failure reports"},
    textRow("ZORVIN_CLOUD_SUPABASE_URL",
            "the cloud database's URL given to the API backend when the backend's `.env` "
            "has none"),
    textRow("ZORVIN_CLOUD_ANON_KEY",
            "the cloud database's public key given to the API backend when the backend's "
            "`.env` has none"),
    textRow("ZORVIN_HUB_HOST", "the hub's host name, given to the API backend"),
    flagRow("ZORVIN_HUB_DEV", "runs the web frontend in development mode"),
    flagRow("ZORVIN_NO_WINDOW", "the status window is not opened"),
    textRow("ZORVIN_UPDATE_URL",
            "the only update feed when set (the vendor's feeds are then not asked)"),
    textRow("ZORVIN_BACKUP_DIR",
            "where backups go instead of the data directory's `backups` (an external disk); "
            "when missing or not writable, the default place, and the desk says so"),
    integerRow("ZORVIN_UPGRADE_KEEP_SECONDS", UPGRADE_KEEP_SECONDS, 0, UPGRADE_KEEP_MOST_SECONDS,
               "how long the cluster and the programs that a database upgrade replaced are kept "
               "after the upgraded clinic first runs (14 days; tests shorten it)"),
    textRow("HOME", "the user's home: the launcher's data and cache, the login item"),
    textRow("LOCALAPPDATA", "the launcher's cache (tried first)"),
    textRow("XDG_CACHE_HOME", "the launcher's cache, before `$HOME/.cache` (not on macOS)"),
    integerRow("ZORVIN_TEST_LOG_LIMIT_BYTES", 0, 0, 1 << 30,
               "tests only: when not 0, the size limit of every log file and of the pending "
               "ops file"),
    integerRow("ZORVIN_TEST_DISK_LOW_BYTES", 0, 0, int64_t{1} << 50,
               "tests only: when not 0, the free space under which the disk counts as low"),
    integerRow("ZORVIN_TEST_HEALTH_LIMIT_SECONDS", 0, 0, 3600,
               "tests only: when not 0, how soon an installed update must reach running before "
               "it is reverted (else 5 minutes)"),
    textRow("TZ",
            "the time zone; when unset, it names the computer's own zone file while an "
            "archive's directory is read with no other thread running"),
};

// The row of a name; the compiler refuses a name the table lacks or of
// another kind.
template <settingKind KIND>
struct settingName {
  // Implicit: callers pass the variable's name as it stands.
  consteval settingName(const char* name) : row(rowOf(name)) {}  // NOLINT
  size_t row;

 private:
  static consteval size_t rowOf(std::string_view name) {
    for (size_t i = 0; i < std::size(SETTINGS); ++i) {
      if (name == SETTINGS[i].name) {
        if (SETTINGS[i].kind != KIND) throw "the setting is of another kind";
        return i;
      }
    }
    throw "no such setting in SETTINGS";
  }
};

// The value of a text setting: as it stands, else its fallback.
std::string textSetting(settingName<settingKind::text> name);
// Whether a flag setting is "1".
bool flagSetting(settingName<settingKind::flag> name);
// The value of an integer setting within its bounds, else its default.
int64_t integerSetting(settingName<settingKind::integer> name);
// Whether a text setting is set at all, empty included.
bool settingIsSet(settingName<settingKind::text> name);

// The text as a decimal integer: an optional sign and digits, nothing else.
std::optional<int64_t> parseSettingInteger(std::string_view text);

}  // namespace zorvin
