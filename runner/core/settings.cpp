#include "core/settings.h"

#include <charconv>
#include <mutex>
#include <optional>

#include "base/envlist.h"
#include "build_settings.h"

namespace zorvin {
namespace {

inline constexpr int DEFAULT_HUB_PORT = 8080;
inline constexpr int DEFAULT_PG_PORT = 54322;
inline constexpr int DEFAULT_API_PORT = 8210;
inline constexpr int DEFAULT_WEB_PORT = 3219;
inline constexpr int DEFAULT_REST_PORT = 3211;
// The largest TCP port; a setting outside 1 to this is not a port.
inline constexpr int MAX_PORT = 65535;
inline constexpr const char* DEFAULT_TEMP_DIR = "/tmp";

std::mutex launchChoiceMutex;
std::optional<launchChoice> chosen;

std::optional<launchChoice> currentLaunchChoice() {
  std::lock_guard lock(launchChoiceMutex);
  return chosen;
}

std::string orDefault(std::string value, const std::string& fallback) {
  return value.empty() ? fallback : value;
}

}  // namespace

int envInt(const char* name, int fallback) {
  std::string text = envValue(name);
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // from_chars takes "-" but not "+"; after a "+" only digits may follow.
  if (!text.empty() && text.front() == '+') {
    ++first;
    if (first != last && *first == '-') return fallback;
  }
  int value = 0;
  auto [end, error] = std::from_chars(first, last, value);
  if (first == last || error != std::errc() || end != last) return fallback;
  return value;
}

int envPort(const char* name, int fallback) {
  int port = envInt(name, fallback);
  return port >= 1 && port <= MAX_PORT ? port : fallback;
}

hubPorts readPorts() {
  return {envPort("ZORVIN_HUB_PORT", DEFAULT_HUB_PORT), envPort("ZORVIN_PG_PORT", DEFAULT_PG_PORT),
          envPort("ZORVIN_API_PORT", DEFAULT_API_PORT),
          envPort("ZORVIN_WEB_PORT", DEFAULT_WEB_PORT),
          envPort("ZORVIN_REST_PORT", DEFAULT_REST_PORT)};
}

void setLaunchChoice(const launchChoice& choice) {
  std::lock_guard lock(launchChoiceMutex);
  chosen = choice;
}

std::string rootSetting() {
  if (auto choice = currentLaunchChoice()) return choice->root;
  return envValue("ZORVIN_ROOT");
}

std::string dataDirSetting() {
  if (auto choice = currentLaunchChoice()) return choice->data;
  return envValue("ZORVIN_DATA");
}

bool statusWindowDisabled() {
  if (auto choice = currentLaunchChoice(); choice && choice->noWindow) return true;
  return envValue("ZORVIN_NO_WINDOW") == "1";
}

std::string tempDir() {
  return orDefault(envValue("TMPDIR"), DEFAULT_TEMP_DIR);
}
std::string cloudAPIURL() {
  return orDefault(envValue("ZORVIN_CLOUD_API_URL"), cloudAPIBaseURL);
}
std::string cloudSupabaseURLSetting() {
  return envValue("ZORVIN_CLOUD_SUPABASE_URL");
}
std::string cloudAnonKeySetting() {
  return envValue("ZORVIN_CLOUD_ANON_KEY");
}
std::string hubHostSetting() {
  return envValue("ZORVIN_HUB_HOST");
}
bool hubDevMode() {
  return envValue("ZORVIN_HUB_DEV") == "1";
}
std::string updateURLSetting() {
  return envValue("ZORVIN_UPDATE_URL");
}
std::string backupDirSetting() {
  return envValue("ZORVIN_BACKUP_DIR");
}
std::string homeDirSetting() {
  return envValue("HOME");
}
std::string localAppDataSetting() {
  return envValue("LOCALAPPDATA");
}
std::string xdgCacheHomeSetting() {
  return envValue("XDG_CACHE_HOME");
}

}  // namespace zorvin
