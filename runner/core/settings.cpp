/*
 * Reads the hub's settings, with the launcher's stored choice ahead of the environment.
 */
#include "core/settings.h"

#include <mutex>
#include <optional>

namespace zorvin {
namespace {

std::mutex launchChoiceMutex;
std::optional<launchChoice> chosen;

// Returns a copy, so callers use it without holding the lock.
std::optional<launchChoice> currentLaunchChoice() {
  std::lock_guard lock(launchChoiceMutex);
  return chosen;
}

}  // namespace

hubPorts readPorts() {
  // The table's bounds keep each within an int.
  return {static_cast<int>(integerSetting("ZORVIN_HUB_PORT")),
          static_cast<int>(integerSetting("ZORVIN_PG_PORT")),
          static_cast<int>(integerSetting("ZORVIN_API_PORT")),
          static_cast<int>(integerSetting("ZORVIN_WEB_PORT")),
          static_cast<int>(integerSetting("ZORVIN_REST_PORT"))};
}

void setLaunchChoice(const launchChoice& choice) {
  std::lock_guard lock(launchChoiceMutex);
  chosen = choice;
}

std::string rootSetting() {
  // Once a choice is stored its root counts even when empty; the environment is not asked then.
  if (auto choice = currentLaunchChoice()) return choice->root;
  return textSetting("ZORVIN_ROOT");
}

std::string dataDirSetting() {
  if (auto choice = currentLaunchChoice()) return choice->data;
  return textSetting("ZORVIN_DATA");
}

bool statusWindowDisabled() {
  // Unlike root and data, a choice with noWindow false does not decide: ZORVIN_NO_WINDOW can still
  // disable the window.
  if (auto choice = currentLaunchChoice(); choice && choice->noWindow) return true;
  return flagSetting("ZORVIN_NO_WINDOW");
}

}  // namespace zorvin
