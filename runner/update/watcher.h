// The update watcher: asks the feeds now and then, offers a newer version on
// the desk and installs it a little later unless someone already did.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "core/desk.h"
#include "update/feeds.h"
#include "update/install.h"

namespace zorvin {

// The first check waits for the start to settle; an offer stays on the desk
// for a while before the watcher installs it itself.
inline constexpr std::chrono::milliseconds FIRST_CHECK_DELAY = std::chrono::seconds(20);
inline constexpr std::chrono::milliseconds CHECK_INTERVAL = std::chrono::seconds(120);
inline constexpr std::chrono::milliseconds INSTALL_DELAY = std::chrono::seconds(20);

// Runs the watcher on the calling task: returns at once when the program does
// not run from an application bundle, or, after logging "updates are off:
// this build has no update key", when it trusts no update key; else never (a
// successful installation ends the process). A version that a revert put
// aside (wasReverted in the hub's data directory) is neither offered nor
// installed. An installation acts on the hub's services through hub.
void watchUpdates(desk& d, const runningHub& hub);

// The watcher's timing and actions; tests shorten the waits and count checks.
struct watchPlan {
  std::chrono::milliseconds firstCheckDelay = FIRST_CHECK_DELAY;
  std::chrono::milliseconds checkInterval = CHECK_INTERVAL;
  std::chrono::milliseconds installDelay = INSTALL_DELAY;
  std::function<void(std::chrono::milliseconds)> wait;
  std::function<std::string()> bundle;
  std::function<std::string()> key;
  std::function<updateOffer()> look;
  std::function<void(desk&)> install;
  std::function<bool(const std::string& version)> reverted;
  // Returns after this many checks; none: never.
  std::optional<int> checks;
};

// The plan of a running hub: real waits, feeds, installation and list of
// reverted versions in its data directory.
watchPlan hubWatchPlan(const runningHub& hub);

void watchUpdatesWith(desk& d, const watchPlan& plan);

}  // namespace zorvin
