// The one place that deals with a launch that failed before the hub's own
// desk could show it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "launcher/launch.h"
#include "launcher/prepare_page.h"

namespace zorvin {

inline constexpr const char* LAUNCH_FAILED_EVENT = "launcher_failed";
inline constexpr const char* PAGE_FAILURE_TEXT = "تعذّر التشغيل. أغلق النافذة وحاول مرة أخرى.";
inline constexpr const char* FAILURE_PAGE_PATTERN = "zorvin-XXXXXX.html";
// Time for the person at the computer to see the failure before the process ends.
inline constexpr std::chrono::seconds LAUNCH_FAILURE_PAUSE{2};

// Writes the text on standard error, sends the "launcher_failed" event (kept
// in "pending-ops.jsonl" of the data directory, made when missing, when it
// cannot be delivered), shows
// the failure in the page when one is showing or else in a failure page of
// its own opened in the status window, and pauses 2 s. Returns at once,
// without a pause, when that failure page cannot be created.
void reportLaunchError(const std::string& text, const std::shared_ptr<preparePage>& page,
                       const launchParts& parts);

// The failure page opened when no preparation page is showing, with the
// advice for the failure's cause when it is known.
std::string failurePageHTML(const std::string& advice = "");

// What to do about a launch's failure, when its text tells the cause; empty
// otherwise.
std::string launchAdvice(const std::string& errorText);

}  // namespace zorvin
