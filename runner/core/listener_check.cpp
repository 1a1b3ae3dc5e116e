/*
 * Checks who listens on a port and keeps one flag per port saying that its listener was found to
 * be the hub's own. A caller runs checkListener first and then markListenerChecked, which does no
 * checking itself. Changes to the table are made under checksMutex, while holders of a flag's
 * reference read it without the lock.
 */
#include "core/listener_check.h"

#include <deque>
#include <mutex>
#include <string>

#include "base/socket_owner.h"

namespace zorvin {
namespace {

constexpr std::string_view HELD_PREFIX = "is held by another program: ";

struct portCheck {
  explicit portCheck(int port) : port(port) {}
  const int port;
  std::atomic<bool> checked{false};
  pid_t owner = 0;  // under the table's lock
};

std::mutex checksMutex;
// A deque keeps its elements in place as it grows.
std::deque<portCheck> checks;

// The caller must hold checksMutex. An unknown port gets a new, unchecked entry; entries are never
// erased, which keeps the references from listenerCheckedFlag valid.
portCheck& checkOf(int port) {
  for (auto& check : checks) {
    if (check.port == port) return check;
  }
  return checks.emplace_back(port);
}

std::string who(const portListener& listener) {
  std::string user = listener.uid ? userName(*listener.uid) : "unknown";
  if (!listener.pid) return "a program of user " + user;
  std::string program = listener.program.empty() ? "a program" : listener.program;
  return program + " (pid " + std::to_string(*listener.pid) + ", user " + user + ")";
}

Error heldError(int port, const portListener& listener) {
  return makeError("port " + std::to_string(port) + " " + std::string(HELD_PREFIX) +
                   who(listener));
}

}  // namespace

Status checkListener(int port, pid_t owner) {
  auto listeners = portListeners(port);
  if (listeners.empty()) return makeError("port " + std::to_string(port) + ": no listener found");
  for (const auto& listener : listeners) {
    // A listener whose pid cannot be seen cannot be shown to descend from the owner, so it is
    // refused. One foreign listener fails the whole port.
    if (!listener.pid || !processDescendsFrom(*listener.pid, owner)) {
      return heldError(port, listener);
    }
  }
  return success();
}

Status checkPortFree(int port) {
  auto listeners = portListeners(port);
  if (!listeners.empty()) return heldError(port, listeners.front());
  return success();
}

void markListenerChecked(int port, pid_t owner) {
  std::lock_guard lock(checksMutex);
  portCheck& check = checkOf(port);
  check.owner = owner;
  check.checked = true;
}

void forgetListenerChecksOf(pid_t owner) {
  std::lock_guard lock(checksMutex);
  for (auto& check : checks) {
    // One process may own several ports, so the search does not stop at the first.
    if (check.owner == owner) check.checked = false;
  }
}

void forgetListenerChecks() {
  std::lock_guard lock(checksMutex);
  for (auto& check : checks) check.checked = false;
}

const std::atomic<bool>& listenerCheckedFlag(int port) {
  std::lock_guard lock(checksMutex);
  return checkOf(port).checked;
}

std::string heldPortDeskText(const Error& error) {
  auto found = error.text.find(HELD_PREFIX);
  if (found == std::string::npos) return "";
  // Keeps what who() wrote, such as "nginx (pid 812, user www)".
  std::string program = error.text.substr(found + HELD_PREFIX.size());
  return "برنامج آخر على هذا الكمبيوتر يشغل منفذًا يحتاجه Zorvin: " + program +
         ". أغلق هذا البرنامج أو أعد تشغيل الكمبيوتر، ثم اضغط إعادة المحاولة.";
}

}  // namespace zorvin
