/*
 * Passes word of a full disk to the one registered listener.
 */
#include "core/no_space.h"

#include <mutex>
#include <string>

namespace zorvin {
namespace {

std::mutex listenerMutex;
std::function<void()> listener;

}  // namespace

void noteNoSpace() {
  std::lock_guard lock(listenerMutex);
  // Runs with listenerMutex held, so the listener must not call back into these functions.
  if (listener) listener();
}

bool noteIfNoSpace(const std::string& failure) {
  if (failure.find(NO_SPACE_TEXT) == std::string::npos) return false;
  noteNoSpace();
  return true;
}

void listenForNoSpace(std::function<void()> newListener) {
  std::lock_guard lock(listenerMutex);
  listener = std::move(newListener);
}

}  // namespace zorvin
