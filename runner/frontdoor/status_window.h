// The status window: the desk page (or a launcher page) in a small app-like
// browser window.
#pragma once

#include <string>

namespace zorvin {

inline constexpr const char* CHROME_PROGRAM =
    "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome";
inline constexpr const char* STATUS_WINDOW_SIZE = "720,820";

// Opens the URL in an app-mode Chrome window of 720 by 820 pixels when Chrome
// is installed, else hands it to "open" (the default browser). Does not wait;
// a failure to start is ignored.
void openStatusWindow(const std::string& url);

// Opens "http://127.0.0.1:<port>/desk" in the status window, unless
// "ZORVIN_NO_WINDOW" is exactly "1".
void openDesk(int hubPort);

}  // namespace zorvin
